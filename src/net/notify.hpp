#pragma once
// A notification handle: `notify_one` wakes one waiter, or, when nobody
// waits yet, is kept (one permit) for the next `notified`. Thread-safe.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>

#include "net/park.hpp"

namespace atb::net {

class Notify {
 public:
  Notify() : state_(std::make_shared<State>()) {}

  void notify_one() const {
    detail::Fire wake;
    {
      std::lock_guard lock(state_->mu);
      if (state_->waiters.empty()) {
        state_->permit = true;
        return;
      }
      wake = std::move(state_->waiters.front());
      state_->waiters.pop_front();
    }
    wake();
  }

  // True (and the permit consumed) when a notification is waiting.
  bool try_take() const {
    std::lock_guard lock(state_->mu);
    bool had = state_->permit;
    state_->permit = false;
    return had;
  }

  boost::asio::awaitable<void> notified() const {
    auto state = state_;
    auto arm = [state](detail::Fire fire) {
      std::lock_guard lock(state->mu);
      if (state->permit) {
        state->permit = false;
        return false;
      }
      state->waiters.push_back(std::move(fire));
      return true;
    };
    // Named: g++ 12 mishandles non-trivial temporaries in co_await operands.
    co_await detail::async_park(std::move(arm), boost::asio::use_awaitable);
  }

 private:
  struct State {
    std::mutex mu;
    bool permit = false;
    std::deque<detail::Fire> waiters;
  };
  std::shared_ptr<State> state_;
};

}  // namespace atb::net
