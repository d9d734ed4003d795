/*
 * Decides, at each look at a program's input, whether to wait, press Enter again or stop, keeping
 * its state between looks in the caller's watch.
 */
#include "broker/terminal/enter_watch.hpp"

namespace atb::terminal {

namespace {

using std::chrono::milliseconds;

// The pause before each re-press.
constexpr milliseconds kEnterPauses[kMaxEnterPresses] = {milliseconds(500), milliseconds(1000),
                                                         milliseconds(1000), milliseconds(1000)};
constexpr milliseconds kEmptyInputConfirm{100};

}  // namespace

EnterStep next_enter_step(EnterWatch& watch, bool text_in_input, bool input_empty,
                          std::chrono::steady_clock::time_point now) {
  if (!text_in_input && watch.output_after_enter && input_empty) {
    // The first empty look only starts the 100 ms clock; a look that fails the test above clears
    // it.
    if (!watch.input_empty_since) watch.input_empty_since = now;
    return now - *watch.input_empty_since >= kEmptyInputConfirm ? EnterStep::Confirmed : EnterStep::Wait;
  }
  watch.input_empty_since.reset();
  // The count must be 1 to 4 here: after press 1 the pause is 500 ms, after press 2 it is 1000 ms.
  if (now - watch.last_enter_at < kEnterPauses[watch.enter_presses - 1]) return EnterStep::Wait;
  if (text_in_input && watch.enter_presses < kMaxEnterPresses) {
    watch.last_enter_at = now;
    watch.output_after_enter = false;
    ++watch.enter_presses;
    return EnterStep::PressEnter;
  }
  return EnterStep::Settle;
}

}  // namespace atb::terminal
