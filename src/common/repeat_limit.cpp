/*
 * Measures the period from the last admitted occurrence, so held-back ones do not postpone the
 * next.
 */
#include "common/repeat_limit.hpp"

namespace atb::log {

std::optional<std::uint64_t> RepeatLimit::admit(Clock::time_point now) {
  if (last_written_ && now - *last_written_ < period_) {
    ++held_back_;
    return std::nullopt;
  }
  last_written_ = now;
  const std::uint64_t held = held_back_;
  held_back_ = 0;
  return held;
}

}  // namespace atb::log
