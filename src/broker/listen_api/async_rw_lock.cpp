/*
 * Counts readers and marks one writer under mu_, and keeps those that can't be granted at once in
 * a single FIFO queue. Whoever frees the lock also makes the next grants: it updates readers_ or
 * writer_ on the waiter's behalf, marks it granted and collects its wake-up, to be fired once mu_
 * is released. A task first tries for the lock directly, tries again while parking, and only then
 * joins the queue.
 */
#include "broker/listen_api/async_rw_lock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::listen_api {

bool AsyncRwLock::can_grant(bool write) const {
  return write ? (!writer_ && readers_ == 0) : !writer_;
}

bool AsyncRwLock::try_grant(bool write) {
  // A non-empty queue turns away even a reader that could share the lock; otherwise a steady flow
  // of readers could starve a waiting writer.
  if (!queue_.empty() || !can_grant(write)) return false;
  if (write)
    writer_ = true;
  else
    ++readers_;
  return true;
}

void AsyncRwLock::grant_waiting(std::vector<net::detail::Fire>& wake) {
  // With the lock free and reader, reader, writer, reader queued, the first two are granted,
  // readers_ becomes 2 and the loop stops at the writer.
  while (!queue_.empty() && can_grant(queue_.front()->write)) {
    auto next = std::move(queue_.front());
    queue_.pop_front();
    next->granted = true;
    if (next->write)
      writer_ = true;
    else
      ++readers_;
    wake.push_back(std::move(next->fire));
    if (next->write) break;
  }
}

boost::asio::awaitable<AsyncRwLock::Guard> AsyncRwLock::acquire(bool write) {
  auto self = shared_from_this();
  {
    // Free and nobody queued: granted here, without a wait and a resumption.
    std::lock_guard l(mu_);
    if (try_grant(write)) co_return Guard(self, write);
  }
  auto waiter = std::make_shared<Waiter>();
  waiter->write = write;
  auto arm = [self, waiter](net::detail::Fire fire) {
    std::lock_guard l(self->mu_);
    // Tried again because the lock may have been freed since the first try let go of mu_; queued
    // without this check, the task might have nobody left to wake it.
    if (self->try_grant(waiter->write)) {
      waiter->granted = true;
      return false;
    }
    waiter->fire = std::move(fire);
    self->queue_.push_back(waiter);
    return true;
  };
  auto parking = net::detail::async_park(std::move(arm), boost::asio::as_tuple(boost::asio::use_awaitable));
  auto [ec] = co_await std::move(parking);
  bool granted = false;
  std::vector<net::detail::Fire> wake;
  {
    std::lock_guard l(mu_);
    granted = waiter->granted;
    if (!granted) {
      auto it = std::find(queue_.begin(), queue_.end(), waiter);
      if (it != queue_.end()) queue_.erase(it);
      grant_waiting(wake);  // a writer leaving may free readers behind it
    }
  }
  for (auto& f : wake)
    if (f) f();
  Guard guard;
  if (granted) guard = Guard(self, write);
  if (ec || !granted) {
    guard.release();
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  co_return guard;
}

boost::asio::awaitable<AsyncRwLock::Guard> AsyncRwLock::read() {
  return acquire(false);
}

boost::asio::awaitable<AsyncRwLock::Guard> AsyncRwLock::write() {
  return acquire(true);
}

void AsyncRwLock::unlock(bool write) {
  std::vector<net::detail::Fire> wake;
  {
    std::lock_guard l(mu_);
    if (write)
      writer_ = false;
    else
      --readers_;
    grant_waiting(wake);
  }
  for (auto& f : wake)
    if (f) f();
}

}  // namespace atb::listen_api
