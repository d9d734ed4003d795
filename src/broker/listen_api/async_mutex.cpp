/*
 * Hands the lock straight from holder to waiter: unlock leaves locked_ set and marks the first
 * queued waiter granted, so no newcomer can slip in between. The flag, the queue and the granted
 * marks are guarded by mu_, which is not held across a suspension. A task that resumes reads its
 * granted mark to learn whether it owns the lock.
 */
#include "broker/listen_api/async_mutex.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::listen_api {

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  auto self = shared_from_this();
  auto waiter = std::make_shared<Waiter>();
  auto arm = [self, waiter](net::detail::Fire fire) {
    std::lock_guard l(self->mu_);
    if (!self->locked_) {
      self->locked_ = true;
      waiter->granted = true;
      // False means there is nothing to wait for: the lock was free and is now taken.
      return false;
    }
    waiter->fire = std::move(fire);
    self->queue_.push_back(waiter);
    return true;
  };
  auto parking = net::detail::async_park(std::move(arm), boost::asio::as_tuple(boost::asio::use_awaitable));
  auto [ec] = co_await std::move(parking);
  bool granted = false;
  {
    std::lock_guard l(mu_);
    granted = waiter->granted;
    if (!granted) {
      // A waiter left in the queue would later be granted a lock that nobody releases.
      auto it = std::find(queue_.begin(), queue_.end(), waiter);
      if (it != queue_.end()) queue_.erase(it);
    }
  }
  Guard guard;
  if (granted) guard = Guard(self);
  if (ec || !granted) {
    guard.release();  // cancelled as the lock arrived: pass it on
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  co_return guard;
}

void AsyncMutex::unlock() {
  net::detail::Fire wake;
  {
    std::lock_guard l(mu_);
    if (queue_.empty()) {
      locked_ = false;
      return;
    }
    auto next = std::move(queue_.front());
    queue_.pop_front();
    next->granted = true;
    wake = std::move(next->fire);
  }
  // Fired after mu_ is let go, since the woken task takes mu_ itself.
  if (wake) wake();
}

bool AsyncMutex::locked() const {
  std::lock_guard l(mu_);
  return locked_;
}

std::size_t AsyncMutex::waiting() const {
  std::lock_guard l(mu_);
  return queue_.size();
}

}  // namespace atb::listen_api
