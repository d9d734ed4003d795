#pragma once
// Periodic ticks whose first tick is due at once and whose missed ticks are
// skipped: after a late tick the next one falls on the next point of the
// original schedule (first tick plus a whole number of periods).
//
// `IntervalSchedule` is the pure rule, for loops that poll several sources
// (the caller supplies the instant); `Interval` awaits ticks on a timer.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace atb::net {

class IntervalSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  IntervalSchedule(Clock::duration period, Clock::time_point first)
      : period_(period > Clock::duration::zero() ? period : Clock::duration(1)), next_(first) {}

  Clock::time_point next_due() const { return next_; }
  Clock::duration period() const { return period_; }

  // True when a tick is due at `now`; the tick is taken and the schedule
  // moves to its next point after `now`.
  bool poll(Clock::time_point now) {
    if (now < next_) return false;
    auto behind = (now - next_) / period_;
    next_ += period_ * (behind + 1);
    return true;
  }

 private:
  Clock::duration period_;
  Clock::time_point next_;
};

class Interval {
 public:
  Interval(boost::asio::any_io_executor ex, IntervalSchedule::Clock::duration period)
      : timer_(ex), schedule_(period, IntervalSchedule::Clock::now()) {}

  // Completes at the next tick.
  boost::asio::awaitable<void> tick() {
    for (;;) {
      if (schedule_.poll(IntervalSchedule::Clock::now())) co_return;
      timer_.expires_at(schedule_.next_due());
      co_await timer_.async_wait(boost::asio::use_awaitable);
    }
  }

  IntervalSchedule& schedule() { return schedule_; }

 private:
  boost::asio::steady_timer timer_;
  IntervalSchedule schedule_;
};

}  // namespace atb::net
