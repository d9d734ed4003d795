#pragma once
// A timer that rings a Notify at a point in time. Its wait stays armed
// across its owner's waits and is set again only when that point moves, so
// a wait costs no timer set and cancel (a cancelled wait is posted and run
// like any completion, for nothing).
//
// Owned by one strand, the executor it is made with: only the owner and the
// timer's own handler touch it. The owner waits on the Notify, and takes a
// ring as "look again": one may come from a point armed earlier.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <optional>

#include "net/notify.hpp"

namespace atb::net {

class Alarm {
 public:
  using Clock = std::chrono::steady_clock;

  Alarm(const boost::asio::any_io_executor& ex, Notify wake)
      : state_(std::make_shared<State>(ex, std::move(wake))) {}
  ~Alarm() { cancel(); }
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

  // Rings at `due`. Clock::time_point::max() arms nothing new: a point armed
  // before it may still ring.
  void ring_at(Clock::time_point due) {
    if (state_->armed == due || due == Clock::time_point::max()) return;
    state_->armed = due;
    state_->timer.expires_at(due);  // a wait still armed ends as cancelled
    state_->timer.async_wait([state = state_, due](const boost::system::error_code& ec) {
      if (ec) return;
      if (state->armed == due) state->armed.reset();
      state->wake.notify_one();
    });
  }

  void cancel() {
    if (!state_->armed) return;
    state_->armed.reset();
    state_->timer.cancel();
  }

 private:
  struct State {
    State(const boost::asio::any_io_executor& ex, Notify w) : timer(ex), wake(std::move(w)) {}
    boost::asio::steady_timer timer;
    std::optional<Clock::time_point> armed;
    Notify wake;
  };
  std::shared_ptr<State> state_;
};

}  // namespace atb::net
