#pragma once
// Whether a typed message has left the program's input after Enter, for
// the pty worker and wrap mode alike: confirmed once the input shows empty
// on two looks (a program caught in the middle of a redraw may show its
// cursor anywhere), else Enter again after a pause that fits a program that
// takes a paste in bursts, a few presses at most.

#include <chrono>
#include <cstdint>
#include <optional>

namespace atb::terminal {

struct EnterWatch {
  std::chrono::steady_clock::time_point last_enter_at;
  std::uint32_t enter_presses = 1;  // the first included
  bool output_after_enter = false;
  std::optional<std::chrono::steady_clock::time_point> input_empty_since;
};

inline constexpr std::uint32_t kMaxEnterPresses = 4;

enum class EnterStep {
  Wait,        // look again on a later tick
  Confirmed,   // the message left the input
  PressEnter,  // the caller writes "\r" (the watch has counted it)
  Settle,      // the pause passed and another press would tell nothing more
};

// The next step, given whether the text still shows in the input and
// whether the input row is empty.
EnterStep next_enter_step(EnterWatch& watch, bool text_in_input, bool input_empty,
                          std::chrono::steady_clock::time_point now);

}  // namespace atb::terminal
