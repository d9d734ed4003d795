#pragma once
// A notification handle: `notify_one` leaves one permit, taken by the next
// `notified` (at once when someone waits, else later). Thread-safe.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <vector>

#include "net/park.hpp"

namespace atb::net {

class Notify {
 public:
  Notify() : state_(std::make_shared<State>()) {}

  // Leaves the permit and wakes every waiter; the first to look takes it.
  // Waking all keeps a waiter that was cancelled (its wake-up then goes
  // nowhere) from swallowing the notification.
  void notify_one() const {
    // A vector: an empty one costs no allocation (a deque allocates even then).
    std::vector<detail::Fire> wake;
    {
      std::lock_guard lock(state_->mu);
      state_->permit = true;
      wake.swap(state_->waiters);
    }
    for (auto& f : wake)
      if (f) f();
  }

  // True (and the permit consumed) when a notification is waiting.
  bool try_take() const {
    std::lock_guard lock(state_->mu);
    bool had = state_->permit;
    state_->permit = false;
    return had;
  }

  // Cancellable: a cancelled wait leaves the permit for the next one.
  boost::asio::awaitable<void> notified() const {
    for (;;) {
      if (try_take()) co_return;
      auto state = state_;
      auto arm = [state](detail::Fire fire) {
        std::lock_guard lock(state->mu);
        if (state->permit) return false;
        state->waiters.push_back(std::move(fire));
        return true;
      };
      // Named: g++ 12 mishandles non-trivial temporaries in co_await operands.
      co_await detail::async_park(std::move(arm), boost::asio::use_awaitable);
    }
  }

 private:
  struct State {
    std::mutex mu;
    bool permit = false;
    std::vector<detail::Fire> waiters;
  };
  std::shared_ptr<State> state_;
};

}  // namespace atb::net
