/*
 * Prepares the worker's state before its loop starts, and supplies the tick grid and the bounded
 * id memory used while it runs. Initialization parses the CLI command first, since a bad one ends
 * it there, then derives per-program switches from the program's name, its arguments and the
 * environment. The starting instants come from a single clock reading.
 */
#include "broker/pty_worker/state.hpp"

#include <thread>

#include "broker/pty_worker/scanners.hpp"
#include "broker/terminal/command_parse.hpp"
#include "broker/terminal/readiness.hpp"
#include "common/platform.hpp"
#include "common/unicode.hpp"

namespace atb::pty_worker {

void RealClock::sleep_for(nanoseconds d) {
  std::this_thread::sleep_for(d);
}

void AckMemory::remember(const std::string& delivery_id) {
  // A repeated id keeps its old place in the queue. Queue and set must hold the same ids, or
  // evicting the front would make a still queued duplicate unknown.
  if (ids_.count(delivery_id)) return;
  order_.push_back(delivery_id);
  ids_.insert(delivery_id);
  while (order_.size() > capacity_) {
    ids_.erase(order_.front());
    order_.pop_front();
  }
}

void Interval::consume(Instant now) {
  if (now < next) return;
  first = false;
  // Whole periods missed since the due turn. With a 50 ms period, next at 100 and now at 230, this
  // is 2, so next becomes 250: late turns are dropped and the grid does not shift.
  auto behind = (now - next) / period;
  next += period * (behind + 1);
}

Instant Interval::turn_at_or_after(Instant t) const {
  if (t <= next) return next;
  // Rounds up to a whole number of periods; the 1 ns less keeps a time exactly on the grid at its
  // own turn. With next at 250 and a 50 ms period, both 260 and 300 give 300.
  auto turns = (t - next + period - nanoseconds(1)) / period;
  return next + period * turns;
}

uint64_t whole_secs(Instant earlier, Instant later) {
  if (later <= earlier) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<seconds>(later - earlier).count());
}

Result<void> init_worker_state(PtyWorkerState& state, WorkerCommand command, WorkerClock& clock) {
  state.clock = &clock;
  auto parsed = terminal::parse_cli_command(command.cli);
  if (!parsed) return std::move(parsed).error().context("invalid CLI command '" + command.cli + "'");
  state.program = parsed->program;
  state.program_args = parsed->args;
  state.program_args.insert(state.program_args.end(), command.args.begin(), command.args.end());

  const Instant now = clock.now();
  state.auto_enter = terminal::AutoEnterState(now);
  // Zero leaves the threshold unset.
  if (command.idle_threshold_secs > 0) {
    // Saturate rather than overflow for absurd thresholds.
    uint64_t secs = std::min<uint64_t>(command.idle_threshold_secs, 100ull * 365 * 24 * 3600);
    state.idle_threshold = seconds(static_cast<int64_t>(secs));
  }
  state.worker_name = command.agent_name.value_or("pty-worker");
  state.agent_token_present = platform::env_var_nonblank("TRELLAN_AGENT_TOKEN").has_value();
  // A blank name counts as none.
  if (auto name = platform::env_var("TRELLAN_AGENT_NAME")) {
    std::string trimmed(unicode::trim(*name));
    if (!trimmed.empty()) state.env_agent_name = trimmed;
  }

  state.mcp_boot_expected = terminal::cli_expects_mcp_boot(state.program, state.program_args);
  std::string base(terminal::normalize_cli_name(state.program));
  {
    // Their menus are read from the screen (start-up dialogs).
    std::string lowered = unicode::to_ascii_lower(base);
    state.auto_enter.menus_read_from_screen =
        lowered.find("claude") != std::string::npos || lowered.find("gemini") != std::string::npos;
    state.input_row_known = terminal::input_row_known(state.program);
  }
  state.is_cursor = unicode::equals_ignore_ascii_case(base, "agent") ||
                    unicode::equals_ignore_ascii_case(base, "cursor-agent") ||
                    unicode::to_ascii_lower(command.cli).find("cursor") != std::string::npos;
  state.typing_waits_for_ready = state.input_row_known || state.is_cursor;
  state.echo_window = unicode::equals_ignore_ascii_case(base, "droid") ? seconds(3) : seconds(5);
  // These keep typing plain text and one Enter, as they always took it.
  state.confirm_submission = !state.is_cursor && !unicode::equals_ignore_ascii_case(base, "droid") &&
                             !unicode::equals_ignore_ascii_case(base, "opencode");
  if (command.progress) state.progress_markers = cli_activity_markers(state.program);
  state.pacing = terminal::PollBackoff{};
  state.last_stream_flush = now;
  state.last_output_at = now;
  // Moved last, because the steps above still read the command's fields.
  state.command = std::move(command);
  return {};
}

}  // namespace atb::pty_worker
