#pragma once
// A warning that can come many times a second (an accept failing while the
// process is out of descriptors): the first is written at once, later ones at
// most once a period, each saying how many were held back since the last.

#include <chrono>
#include <cstdint>
#include <optional>

namespace atb::log {

class RepeatLimit {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RepeatLimit(Clock::duration period) : period_(period) {}

  // For one occurrence at `now`: none when it is held back, else how many
  // were held back before it (0 for the first).
  std::optional<std::uint64_t> admit(Clock::time_point now);

 private:
  Clock::duration period_;
  std::optional<Clock::time_point> last_written_;
  std::uint64_t held_back_ = 0;
};

}  // namespace atb::log
