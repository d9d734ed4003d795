#pragma once
// The worker's handlers, one per occasion of its loop. Each runs to completion
// on the loop's thread; sleeps and terminal writes hold the loop meanwhile.

#include <optional>
#include <string_view>

#include "broker/pty_worker/state.hpp"

namespace atb::pty_worker {

// ---- Frames from the broker ----
void handle_input_line(PtyWorkerState& state, std::string_view line);
// A line longer than the limit was dropped unread.
void handle_oversize_line(PtyWorkerState& state);

// ---- Deliveries ----
void pump_deliveries(PtyWorkerState& state);
// Adds escape-free output to every waiting echo's view of what came after typing.
void note_output_for_echoes(PtyWorkerState& state, std::string_view clean);
void check_echoes(PtyWorkerState& state);
// On the 50 ms tick: reads the input back after Enter, presses it again while
// the text stays there (bounded), and reports what is settled.
void check_submissions(PtyWorkerState& state);
void scan_echo_timeouts(PtyWorkerState& state);

// ---- Output and reports ----
// A line that, trimmed, is "/exit".
bool has_exit_line(std::string_view text);
void handle_pty_output(PtyWorkerState& state, std::string_view chunk);
// Appends output chunks that are already waiting to `batch` while it holds
// fewer than kOutputBatchBytes, so that one pass of the text readers covers
// them all instead of re-scanning their buffers for every few bytes.
void take_waiting_output(PtyWorkerState& state, std::string& batch);
void handle_pty_output_closed(PtyWorkerState& state);
void flush_stream_buffer(PtyWorkerState& state);
// Runs the readiness check, then the worker_ready step; goes on after a
// fallback worker_ready until the program's own input row shows.
void check_readiness(PtyWorkerState& state);
// Readiness is still being watched for.
inline bool readiness_watched(const PtyWorkerState& state) {
  return state.init_received_at && !state.input_seen;
}
void emit_startup_ready_fallback(PtyWorkerState& state, bool ready);
// Reports a continuity block that has been complete for a quiet while.
void report_quiet_continuity(PtyWorkerState& state);
// Reports the waiting continuity block now (the agent has ended).
void report_waiting_continuity(PtyWorkerState& state);
void scan_activity_watches(PtyWorkerState& state, std::string_view clean);
void expire_activity_watches(PtyWorkerState& state);
void check_idle(PtyWorkerState& state);
void check_silence(PtyWorkerState& state);
void check_child_exit(PtyWorkerState& state);

// ---- Start-up dialogs ----
// Reads the screen for a known dialog: answers one the broker may answer
// (once the program reads keys and its screen has settled, checked and tried
// again, bounded), reports one only a person may answer, and its end.
void watch_start_dialog(PtyWorkerState& state);
// A dialog shows: deliveries and readiness wait.
inline bool dialog_holds_input(const PtyWorkerState& state) {
  return state.dialog.kind.has_value();
}
// Deliveries wait: a dialog shows, or a program the broker knows has not
// shown its input yet (keys typed then answer what it draws next, or are lost
// in a splash or a start-up check).
inline bool start_up_holds_typing(const PtyWorkerState& state) {
  return dialog_holds_input(state) || (state.typing_waits_for_ready && state.init_received_at && !state.input_seen);
}

// ---- Ticks ----
// From when each tick has something to do: none while it has nothing, so an
// idle worker sleeps until output, a frame or a deadline that is really due.
// Only the loop's handlers change what these read; an instant in the past
// means at the tick's next turn.
std::optional<Instant> tick_50ms_work(const PtyWorkerState& state);
std::optional<Instant> tick_200ms_work(const PtyWorkerState& state);
std::optional<Instant> tick_2s_work(const PtyWorkerState& state);
std::optional<Instant> tick_5s_work(const PtyWorkerState& state);
void on_tick_50ms(PtyWorkerState& state);
void on_tick_200ms(PtyWorkerState& state);
void on_tick_2s(PtyWorkerState& state);
void on_tick_5s(PtyWorkerState& state);

}  // namespace atb::pty_worker
