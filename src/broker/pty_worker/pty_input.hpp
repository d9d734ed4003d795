#pragma once
// Typing into the agent's terminal without holding the loop: writes are handed
// to the session's writer thread and their outcomes collected later, so an
// agent that stops reading its input never stops the worker. What waits to be
// written is bounded; past the bound a write is refused at once.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "broker/pty_worker/state.hpp"

namespace atb::pty_worker {

// Input waiting to be written is bounded to this many bytes, unless it is a
// single write into an idle terminal.
inline constexpr size_t kPendingInputBytes = 256u * 1024;
// Typed text and the keys before it wait this long for the terminal to take them.
inline constexpr milliseconds kInjectionWriteWait{500};

inline constexpr const char* kInputFullMessage =
    "pty input queue is full (the agent is not reading its input)";

// Queues `bytes`. A later failure is answered with a pty_write_failed
// worker_error echoing `request_id` when `report` is set. Fails at once when
// the bound or the session's write queue is full, or the writer has ended.
Result<void> type_into_pty(PtyWorkerState& state, std::string_view bytes,
                           std::optional<std::string> request_id = std::nullopt, bool report = false);

// Queues `bytes` and waits up to `wait` for the terminal to take them; an error
// when it refused them or they could not be queued. Still unwritten after the
// wait, they stay queued and the call succeeds.
Result<void> type_and_wait(PtyWorkerState& state, std::string_view bytes, nanoseconds wait);

// Takes the outcomes that have arrived, oldest first, and reports failures.
void collect_pty_input(PtyWorkerState& state);

// True while earlier input is still waiting to be written.
bool pty_input_pending(const PtyWorkerState& state);

}  // namespace atb::pty_worker
