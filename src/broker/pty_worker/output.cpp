// Everything derived from the agent's output and its absence: the stream
// frames, readiness, context, /exit, continuity, progress, idleness, the end.
#include "broker/protocol/worker_to_broker.hpp"
#include "broker/pty_worker/auto_responders.hpp"
#include "broker/pty_worker/context_left.hpp"
#include "broker/pty_worker/handlers.hpp"
#include "broker/pty_worker/loop.hpp"
#include "broker/pty_worker/pty_input.hpp"
#include "broker/pty_worker/scanners.hpp"
#include "broker/terminal/output_batch.hpp"
#include "broker/terminal/readiness.hpp"
#include "broker/terminal/screen_echo.hpp"
#include "broker/terminal/screen_tail.hpp"
#include "broker/terminal/text_tail.hpp"
#include "broker/util/ansi_strip.hpp"
#include "common/log.hpp"
#include "common/unicode.hpp"

namespace atb::pty_worker {
namespace ft = protocol::frame_type;
using terminal::append_bounded;

namespace {

// Each pair is an upper bound and the amount kept, passed to append_bounded for the raw output,
// the activity watches and the continuity scan.
constexpr size_t kRawMax = 16000, kRawKeep = 12000;
constexpr size_t kContinuityMax = 4096, kContinuityKeep = 2048;
constexpr size_t kTailBytes = 2000;
constexpr seconds kActivityWindow{5};
constexpr milliseconds kContinuityQuiet{1000};
constexpr milliseconds kLateOutputWait{500};
constexpr milliseconds kInputSettle{1000};

// The responders' view of the worker: its clock and its terminal.
class WorkerResponderIo final : public ResponderIo {
 public:
  explicit WorkerResponderIo(PtyWorkerState& state) : state_(state) {}
  terminal::Instant now() override { return state_.now(); }
  void sleep_for(nanoseconds d) override { state_.sleep_for(d); }
  void write(std::string_view bytes) override { (void)type_into_pty(state_, bytes); }

 private:
  PtyWorkerState& state_;
};

// The last `n` bytes at most, starting at a character (a cut moves forward).
std::string tail_forward(std::string_view text, size_t n) {
  // The result can be shorter than `n`. For 2001 bytes and n = 2000 the cut starts at byte 1; if
  // that byte continues a character, the start moves on to the next character's first byte.
  if (text.size() <= n) return std::string(text);
  size_t start = text.size() - n;
  while (start < text.size() && terminal::is_utf8_continuation(text[start])) ++start;
  return std::string(text.substr(start));
}

// The agent's last words: the last lines its screen shows, or, when the
// screen was left blank, the end of what it wrote.
std::optional<std::string> last_words(PtyWorkerState& state, std::string_view written) {
  std::string tail;
  // Session and screen may each be absent, and a screen that is present may show nothing. In all
  // these cases `tail` stays empty and the written text is used instead.
  if (state.session && state.session->screen)
    tail = terminal::with_screen(*state.session, [](const terminal::TerminalEmulator& e) {
      return terminal::last_screen_lines(e, kTailBytes);
    });
  // Escapes are stripped before the cut. Cutting first could split an escape sequence and leave
  // its remainder to be taken for words.
  if (tail.empty()) tail = tail_forward(strip_ansi_escapes(written), kTailBytes);
  if (tail.empty()) return std::nullopt;
  return tail;
}

// The end the agent came to, with its code or signal whenever its status can be had.
void send_agent_exit(PtyWorkerState& state, protocol::AgentExitReason reason, std::optional<std::string> last) {
  ExitFields how;
  // This can hold the loop for up to a second while the child is reaped. Without a session, code
  // and signal both stay empty.
  if (state.session) how = exit_fields(settled_exit_status(*state.session));
  state.send(ft::kAgentExit, std::nullopt, protocol::agent_exit_payload(reason, last, how.code, how.signal));
}

void send_stream(PtyWorkerState& state, std::string chunk) {
  state.send(ft::kWorkerStream, std::nullopt,
             protocol::worker_stream_payload(protocol::WorkerStream::Stdout, chunk));
}

// A "/exit" line shown while a typed message holding one is in the recent
// output belongs to that message (its echo, or the agent showing it again).
bool exit_line_is_typed_text(const PtyWorkerState& state) {
  // The anchors are looked up in the bounded recent output, not just in the latest chunk, so a
  // message shown some chunks ago still claims its "/exit" line.
  for (const auto& anchor : state.typed_exit_anchors) {
    if (terminal::contains(state.clean_output, anchor)) return true;
  }
  return false;
}

// Reports each new low once and re-arms when the figure rises. With readings 10, 10, 9, 12, 10 the
// frames carry 10, 9 and 10: the second 10 is a repeat, 12 is above the last reported 9 and clears
// the flag, and the final 10 then counts as new.
void watch_context(PtyWorkerState& state, std::string_view clean) {
  auto pct = read_context_left_percent(clean);
  if (!pct) return;
  if (state.context_low_reported && *pct > state.last_context_pct) state.context_low_reported = false;
  if (*pct <= 10 && !(state.context_low_reported && *pct == state.last_context_pct)) {
    state.send(ft::kAgentContextLow, std::nullopt, protocol::agent_context_low_payload(*pct));
    state.context_low_reported = true;
    state.last_context_pct = *pct;
  }
}

// The caller must already have appended `clean` to clean_output. The marker is searched for there
// rather than in the chunk, so a boot line split over two chunks is still found.
void watch_mcp_boot(PtyWorkerState& state, std::string_view clean) {
  if (!state.mcp_boot_expected) return;
  if (state.mcp_booted) {
    append_bounded(state.post_boot_output, clean, terminal::kRecentOutputMax, terminal::kRecentOutputKeep);
    return;
  }
  // The boot line is searched for without regard to letter case. ASCII
  // lower-casing keeps every byte offset, so the end found is one in clean_output.
  if (auto end = terminal::find_mcp_boot_marker(unicode::to_ascii_lower(state.clean_output))) {
    state.mcp_booted = true;
    state.post_boot_output.clear();
    // Only text after the marker goes into post_boot_output, including what followed it in this
    // same chunk. Anything drawn before the boot line must not count as output after it.
    size_t from = terminal::floor_char_boundary(state.clean_output, *end);
    append_bounded(state.post_boot_output, std::string_view(state.clean_output).substr(from),
                   terminal::kRecentOutputMax, terminal::kRecentOutputKeep);
  }
}

// Sends the block and drops everything up to its end from the scan buffer. The erase is what lets
// the loop in watch_continuity move on to the next block instead of finding the same one again.
void report_continuity(PtyWorkerState& state, const ContinuityBlock& block) {
  log::info(kWorkerLogTarget, "detected KIND: continuity command in PTY output",
            {log::field("action", block.action), log::field("content_len", block.content.size())});
  state.send(ft::kContinuityCommand, std::nullopt,
             protocol::continuity_command_payload(block.action, block.content));
  size_t end = block.consumed;
  if (end >= state.continuity_scan.size()) {
    state.continuity_scan.clear();
  } else {
    state.continuity_scan.erase(0, terminal::floor_char_boundary(state.continuity_scan, end));
  }
}

// An agent prints its notes line by line: a block is reported once it is
// complete, that is once the next block's header ends it, once no more output
// came for a quiet while, or before the bounded buffer would cut it.
void watch_continuity(PtyWorkerState& state, std::string_view clean) {
  // A set deadline means a block is being held because it reached the end of the buffer. With 4000
  // bytes held and 200 arriving, 4200 exceeds 4096, so the block is reported as it stands before
  // the append can cut into it.
  if (state.continuity_quiet_deadline && state.continuity_scan.size() + clean.size() > kContinuityMax) {
    if (auto block = parse_continuity_block(state.continuity_scan)) report_continuity(state, *block);
    state.continuity_quiet_deadline.reset();
  }
  append_bounded(state.continuity_scan, clean, kContinuityMax, kContinuityKeep);
  // New output ends the quiet period. The loop below starts a fresh one if the last block still
  // runs to the end of the buffer.
  state.continuity_quiet_deadline.reset();
  while (auto block = parse_continuity_block(state.continuity_scan)) {
    // Nothing follows this block yet, so more of its lines may still come. It stays in the buffer,
    // and its one-second wait is counted from this chunk.
    if (block->consumed >= state.continuity_scan.size()) {
      state.continuity_quiet_deadline = state.now() + kContinuityQuiet;
      return;
    }
    report_continuity(state, *block);
  }
}

}  // namespace

// The timer's way of reporting a held block, used when the agent simply stops printing. Before the
// deadline it changes nothing.
void report_quiet_continuity(PtyWorkerState& state) {
  if (!state.continuity_quiet_deadline || state.now() < *state.continuity_quiet_deadline) return;
  report_waiting_continuity(state);
}

// Reports a held block without regard to how long it has been quiet. Both paths that end the
// worker over a closed terminal or a gone child call it before their exit frame, since no later
// output can complete the block.
void report_waiting_continuity(PtyWorkerState& state) {
  if (!state.continuity_quiet_deadline) return;
  state.continuity_quiet_deadline.reset();
  if (auto block = parse_continuity_block(state.continuity_scan)) report_continuity(state, *block);
}

// The command must stand alone on its line: "  /exit  " matches, "type /exit to leave" does not.
// The plain search first spares the line split for the usual chunk that has no such text.
bool has_exit_line(std::string_view text) {
  if (!terminal::contains(text, "/exit")) return false;
  for (std::string_view line : terminal::split_text_lines(text)) {
    if (unicode::trim(line) == "/exit") return true;
  }
  return false;
}

// An empty buffer sends no frame and leaves last_stream_flush as it was, but the deadline is
// cleared either way, so a stale one cannot keep waking the loop.
void flush_stream_buffer(PtyWorkerState& state) {
  if (!state.stream_buffer.empty()) {
    std::string chunk;
    chunk.swap(state.stream_buffer);
    send_stream(state, std::move(chunk));
    state.last_stream_flush = state.now();
  }
  state.stream_flush_deadline.reset();
}

// The same test that handle_pty_output makes on new text, run from the 200 ms tick so that the
// settling time and the fallback time-out can pass without further output.
void check_readiness(PtyWorkerState& state) {
  if (!readiness_watched(state)) return;
  bool ready = terminal::detect_shell_prompt(state.program, state.clean_output, state.total_output_bytes,
                                             state.mcp_boot_expected, state.mcp_booted,
                                             state.post_boot_output, *state.session);
  emit_startup_ready_fallback(state, ready);
}

namespace {

// Sends the ready frame at most once, whether readiness was seen or timed out. The stored request
// id is moved into the frame and then reset, because a moved-from optional would still count as
// holding a value.
void send_worker_ready(PtyWorkerState& state) {
  if (state.worker_ready_sent) return;
  std::optional<std::string> request_id = std::move(state.ready_request_id);
  state.ready_request_id.reset();
  state.send(
      ft::kWorkerReady, std::move(request_id),
      protocol::pty_worker_ready_payload(state.worker_name, terminal::child_process_id(*state.session)));
  state.worker_ready_sent = true;
}

}  // namespace

void emit_startup_ready_fallback(PtyWorkerState& state, bool ready) {
  if (!readiness_watched(state)) return;
  // Not ready while a dialog holds the input, nor by the time-out then.
  if (dialog_holds_input(state)) {
    state.input_shown_since.reset();
    return;
  }
  // While typing waits for readiness, `ready` must hold without a break for kInputSettle. First
  // seen at 0 ms, it returns here at 400 ms and passes at 1000 ms; one reading that is not ready
  // clears the start. That reading does not return, so the time-out below still applies to it.
  if (state.typing_waits_for_ready) {
    // Some draw their input first and a dialog over it a moment later: the
    // input must stay for a while.
    if (!ready) {
      state.input_shown_since.reset();
    } else {
      if (!state.input_shown_since) state.input_shown_since = state.now();
      if (state.now() - *state.input_shown_since < kInputSettle) return;
    }
  }
  // This also runs after the time-out has sent the ready frame: a later sighting of the input
  // turns typing_blind off again, while send_worker_ready does nothing the second time.
  if (ready) {
    state.input_seen = true;
    state.typing_blind = false;
    send_worker_ready(state);
    return;
  }
  // From here on the input has not been seen. The time-out is measured from init_received_at and
  // acts once, since sending the frame sets the flag tested here.
  if (state.worker_ready_sent) return;
  uint64_t waited = whole_secs(*state.init_received_at, state.now());
  if (waited < static_cast<uint64_t>(kReadinessFallback.count())) return;
  log::warn(kWorkerLogTarget, protocol::kReadinessFallbackLog,
            {log::field("worker", state.worker_name), log::field("timeout_secs", kReadinessFallback.count())});
  send_worker_ready(state);
  // A program whose input row is known is typed into only once it shows; any
  // other is typed into now, blind.
  if (!state.input_row_known) {
    state.input_seen = true;
    state.typing_blind = true;
  }
}

void take_waiting_output(PtyWorkerState& state, std::string& batch) {
  terminal::take_waiting_output(state.session->output, batch, kOutputBatchBytes);
}

// Feeds one chunk through all the watchers. The order matters: the text is decoded, stripped and
// added to clean_output first, because boot, readiness and exit checks read that buffer. The
// stream frames, responders and raw_output get the decoded text with its escapes; the line-based
// checks get the stripped text.
void handle_pty_output(PtyWorkerState& state, std::string_view chunk) {
  const Instant now = state.now();
  // Silence is judged on bytes, so these are set before decoding. A chunk that yields no complete
  // character still shows that the agent is alive.
  state.last_output_at = now;
  state.silence_reported = false;
  terminal::note_pty_output(*state.session);
  uint64_t add = chunk.size();
  // The count stops at its maximum instead of wrapping to a small number. With 5 left below
  // UINT64_MAX, a chunk of 10 sets it to UINT64_MAX.
  state.total_output_bytes =
      state.total_output_bytes > UINT64_MAX - add ? UINT64_MAX : state.total_output_bytes + add;

  // A chunk may end inside a multi-byte character. The decoder holds such bytes for the next push,
  // or for finish() when the output ends, so the text may be empty here.
  std::string text = state.utf8_decoder.push(chunk);
  if (text.empty()) return;

  std::string clean = strip_ansi_escapes(text);
  append_bounded(state.clean_output, clean, terminal::kRecentOutputMax, terminal::kRecentOutputKeep);
  watch_mcp_boot(state, clean);
  watch_context(state, clean);

  // The dialog watch is brought up to date before readiness is judged, so a dialog drawn by this
  // chunk can already hold readiness back.
  watch_start_dialog(state);
  if (readiness_watched(state)) {
    bool ready = terminal::detect_shell_prompt(state.program, state.clean_output, state.total_output_bytes,
                                               state.mcp_boot_expected, state.mcp_booted,
                                               state.post_boot_output, *state.session);
    emit_startup_ready_fallback(state, ready);
  }

  state.stream_buffer += text;
  // A full buffer or a long enough pause since the last frame sends at once. Otherwise the
  // deadline is set only if there is none, so a steady trickle of small chunks cannot keep pushing
  // it back.
  if (state.stream_buffer.size() >= kStreamFlushBytes ||
      state.now() - state.last_stream_flush >= kStreamCoalesce) {
    flush_stream_buffer(state);
  } else if (!state.stream_flush_deadline) {
    state.stream_flush_deadline = state.now() + kStreamCoalesce;
  }

  // While an echo is awaited, a "/exit" line may be the worker's own typing coming back, so it is
  // not taken as the agent's command.
  const bool exit_line = state.awaiting_echo.empty() && has_exit_line(clean);
  if (exit_line && exit_line_is_typed_text(state)) {
    log::debug(kWorkerLogTarget, "ignoring /exit line of a typed message");
  } else if (exit_line) {
    log::info(kWorkerLogTarget, "agent issued /exit \xE2\x80\x94 shutting down");
    // Flushed first so that the broker gets the output leading up to the command before the exit
    // frame.
    flush_stream_buffer(state);
    state.send(ft::kAgentExit, std::nullopt,
               protocol::agent_exit_payload(protocol::AgentExitReason::AgentRequested));
    state.running = false;
  }

  auto& ae = state.auto_enter;
  terminal::track_send_hint(ae, text, clean);
  ae.last_output_at = state.now();
  ae.idle_reported = false;
  terminal::record_screen_tail(ae, text);
  terminal::reset_nudges_on_clean_output(ae, clean);

  WorkerResponderIo io(state);
  run_prompt_responders(ae, text, io);

  append_bounded(state.raw_output, text, kRawMax, kRawKeep);

  // Typed text may itself contain a continuity block, so chunks are skipped while an echo is
  // awaited. The test stands before check_echoes, so the chunk that brings the last awaited echo
  // is skipped too.
  if (state.awaiting_echo.empty()) watch_continuity(state, clean);

  note_output_for_echoes(state, clean);
  check_echoes(state);

  if (state.progress_markers) scan_activity_watches(state, clean);
}

// Works in two passes: the first notes which watches matched or expired, the second removes them
// and sends the frames. A watch that did neither stays open and keeps the output it has gathered.
void scan_activity_watches(PtyWorkerState& state, std::string_view clean) {
  struct Noted {
    size_t index;
    std::optional<std::string> marker;  // none: expired
  };
  std::vector<Noted> noted;
  const Instant now = state.now();
  for (size_t i = 0; i < state.activity_watch.size(); ++i) {
    ActivityWatch& w = state.activity_watch[i];
    // Ages are compared in whole seconds: at 4.9 s a watch counts as 4 and is still open, at 5.0 s
    // it has expired and is dropped without a frame.
    if (whole_secs(w.opened_at, now) < static_cast<uint64_t>(kActivityWindow.count())) {
      append_bounded(w.seen_output, clean, kRawMax, kRawKeep);
      if (auto m = detect_cli_activity(w.markers, w.seen_output, w.typed_text))
        noted.push_back({i, std::move(m)});
    } else {
      noted.push_back({i, std::nullopt});
    }
  }
  // Goes from the highest index down, because an erase shifts only what lies behind it. With 0 and
  // 2 noted, removing 2 leaves index 0 valid; the other way round, 2 would name the wrong element.
  for (auto it = noted.rbegin(); it != noted.rend(); ++it) {
    ActivityWatch w = std::move(state.activity_watch[it->index]);
    state.activity_watch.erase(state.activity_watch.begin() + static_cast<std::ptrdiff_t>(it->index));
    if (it->marker) {
      log::debug(kWorkerLogTarget, "delivery activity detected",
                 {log::field("delivery_id", w.delivery_id), log::field("event_id", w.event_id),
                  log::field("pattern", *it->marker)});
      state.send(ft::kDeliveryActive, std::nullopt,
                 protocol::delivery_active_payload(w.delivery_id, w.event_id, *it->marker));
    } else {
      log::debug(kWorkerLogTarget, "delivery activity window expired",
                 {log::field("delivery_id", w.delivery_id), log::field("event_id", w.event_id)});
    }
  }
}

// Drops old watches when no output comes to trigger the scan. A watch left behind would keep
// check_idle from reporting and be counted as pending work by check_silence.
void expire_activity_watches(PtyWorkerState& state) {
  if (!state.progress_markers) return;
  const Instant now = state.now();
  for (auto it = state.activity_watch.begin(); it != state.activity_watch.end();) {
    if (whole_secs(it->opened_at, now) >= static_cast<uint64_t>(kActivityWindow.count())) {
      it = state.activity_watch.erase(it);
    } else {
      ++it;
    }
  }
}

// Ends the worker once its terminal has closed. Bytes of an unfinished character are taken from
// the decoder first, then the buffered stream and the held continuity block go out, and the exit
// frame comes last.
void handle_pty_output_closed(PtyWorkerState& state) {
  std::string rest = state.utf8_decoder.finish();
  if (!rest.empty()) {
    state.stream_buffer += rest;
    append_bounded(state.raw_output, rest, kRawMax, kRawKeep);
  }
  flush_stream_buffer(state);
  report_waiting_continuity(state);  // the agent's last notes are not lost with it
  std::optional<std::string> last = last_words(state, state.raw_output);
  log::info(kWorkerLogTarget, "PTY channel closed; captured output available",
            {log::field("output_len", last ? last->size() : 0)});
  send_agent_exit(state, protocol::AgentExitReason::PtyClosed, std::move(last));
  state.running = false;
  state.exit_reported = true;
}

// Undelivered messages, awaited echoes and open activity watches each mean work is under way, so
// the agent is not called idle whatever the time since its last output.
void check_idle(PtyWorkerState& state) {
  if (!state.pending.empty() || !state.awaiting_echo.empty() || !state.activity_watch.empty()) return;
  if (!state.idle_threshold) return;
  const Instant now = state.now();
  if (!terminal::take_idle_once(state.auto_enter, *state.idle_threshold, now)) return;
  state.send(ft::kAgentIdle, std::nullopt,
             protocol::agent_idle_payload(whole_secs(state.auto_enter.last_output_at, now)));
}

// Reports once per silence; the next chunk of output clears the flag. Two awaited echoes and one
// pending delivery give a count of 3 and a blocked frame, a count of 0 gives an idle frame.
void check_silence(PtyWorkerState& state) {
  const Instant now = state.now();
  if (state.silence_reported || now - state.last_output_at < kSilenceLimit) return;
  uint64_t silent = whole_secs(state.last_output_at, now);
  uint64_t pending = state.awaiting_echo.size() + state.pending.size() + state.activity_watch.size();
  if (pending > 0) {
    log::debug(kWorkerLogTarget,
               "watchdog: no PTY output while delivery work is pending \xE2\x80\x94 marking blocked_on_send",
               {log::field("silent_secs", silent), log::field("pending_delivery_count", pending)});
    state.send(ft::kAgentBlockedOnSend, std::nullopt,
               protocol::agent_blocked_on_send_payload(silent, pending));
  } else {
    log::debug(kWorkerLogTarget, protocol::watchdog_idle_log(silent), {log::field("silent_secs", silent)});
    state.send(ft::kAgentIdle, std::nullopt, protocol::agent_idle_watchdog_payload(silent));
  }
  state.silence_reported = true;
}

void check_child_exit(PtyWorkerState& state) {
  // Late chunks below are sent directly, past stream_buffer, so what is already buffered has to go
  // out before them to keep the stream in order.
  flush_stream_buffer(state);
  state.late_output.clear();
  // The child is gone, but what it wrote last may still be on its way from
  // the terminal: its terminal closes soon after it, so take the output until
  // then, for a short while at most (a process it left may hold it open).
  const auto drain_until = Clock::now() + kLateOutputWait;
  for (;;) {
    std::optional<std::string> chunk;
    // One limit covers the whole drain, not each chunk: after a chunk at 200 ms at most 300 ms
    // remain. Past the limit the wait is zero, and the loop ends at the first receive that brings
    // no item.
    auto left = std::chrono::duration_cast<milliseconds>(drain_until - Clock::now());
    if (left.count() < 0) left = milliseconds(0);
    if (state.session->output.recv_for(left, chunk) != terminal::RecvStatus::Item) break;
    std::string text = state.utf8_decoder.push(*chunk);
    if (text.empty()) continue;
    state.late_output += text;
    send_stream(state, std::move(text));
  }
  if (std::string rest = state.utf8_decoder.finish(); !rest.empty()) {
    state.late_output += rest;
    send_stream(state, std::move(rest));
  }
  std::string clean_late = strip_ansi_escapes(state.late_output);
  if (!state.late_output.empty()) {
    log::warn(kWorkerLogTarget, "watchdog: captured late output from exiting child",
              {log::field("output", clean_late)});
  }
  report_waiting_continuity(state);
  log::info(kWorkerLogTarget, protocol::kWatchdogChildExitedLog);
  // Late output is not added to raw_output, so when there is any it is the newest text and is
  // preferred. Either one is used only if the screen gives no words.
  send_agent_exit(state, protocol::AgentExitReason::ChildExited,
                  last_words(state, state.late_output.empty() ? state.raw_output : state.late_output));
  state.running = false;
  state.exit_reported = true;
}

namespace {

void earliest(std::optional<Instant>& at, Instant t) {
  if (!at || t < *at) at = t;
}

}  // namespace

// The tick_*_work functions tell the loop when a tick has something to do: Instant::min() means at
// its next turn, a later instant means not before then, and nothing means the tick need not wake
// the loop.
std::optional<Instant> tick_50ms_work(const PtyWorkerState& state) {
  // Typed input to collect, deliveries to type, Enter presses to read back.
  bool work = !state.unwritten.empty() || !state.pending.empty();
  for (const auto& wait : state.awaiting_echo) work |= wait.submission == Submission::Pending;
  return work ? std::optional<Instant>(Instant::min()) : std::nullopt;
}

// Has to cover each kind of timed work in on_tick_200ms. A step added there without its instant
// here would wait until something else woke the loop.
std::optional<Instant> tick_200ms_work(const PtyWorkerState& state) {
  std::optional<Instant> at;
  // A dialog is answered or found gone with time, not only with output; one
  // already reported changes only with what the screen shows next.
  const DialogWatch& dialog = state.dialog;
  if (dialog.kind && (!dialog.reported || dialog.missing_since)) earliest(at, Instant::min());
  // Readiness reads the terminal's modes as well as its output.
  if (readiness_watched(state)) earliest(at, Instant::min());
  // The earliest time-out decides, so with several echoes awaited the loop wakes for the oldest
  // injection first.
  for (const auto& wait : state.awaiting_echo) earliest(at, wait.injected_at + state.echo_window);
  if (state.continuity_quiet_deadline) earliest(at, *state.continuity_quiet_deadline);
  if (state.progress_markers) {
    for (const auto& watch : state.activity_watch) earliest(at, watch.opened_at + kActivityWindow);
  }
  if (!state.stream_buffer.empty()) earliest(at, state.last_stream_flush + kStreamCoalesce);
  return at;
}

std::optional<Instant> tick_2s_work(const PtyWorkerState& state) {
  std::optional<Instant> at;
  const terminal::AutoEnterState& ae = state.auto_enter;
  if (auto nudge = terminal::next_nudge_due(ae)) earliest(at, *nudge);
  // Once idleness is reported this adds no instant until new output clears idle_reported, so a
  // quiet agent does not wake the loop for it again.
  if (state.idle_threshold && !ae.idle_reported) earliest(at, ae.last_output_at + *state.idle_threshold);
  return at;
}

std::optional<Instant> tick_5s_work(const PtyWorkerState&) {
  // The agent may end while what it started keeps its terminal open: asked on every turn.
  return Instant::min();
}

// Outcomes are collected first, which frees room in the bounded input queue before pump_deliveries
// types anything more.
void on_tick_50ms(PtyWorkerState& state) {
  collect_pty_input(state);
  check_submissions(state);
  pump_deliveries(state);
}

// As with new output, the dialog is looked at before readiness. The flush repeats the age test
// because this tick may run for another reason while the buffered text is still fresh.
void on_tick_200ms(PtyWorkerState& state) {
  watch_start_dialog(state);
  check_readiness(state);
  scan_echo_timeouts(state);
  report_quiet_continuity(state);
  expire_activity_watches(state);
  if (!state.stream_buffer.empty() && state.now() - state.last_stream_flush >= kStreamCoalesce) {
    flush_stream_buffer(state);
  }
}

void on_tick_2s(PtyWorkerState& state) {
  terminal::nudge_unsent_input(
      state.auto_enter, [&](std::string_view bytes) { return type_into_pty(state, bytes); }, state.now());
  check_idle(state);
}

// The exit is asked for first, so a child that has ended is reported as such and not as a silent
// agent.
void on_tick_5s(PtyWorkerState& state) {
  if (terminal::pty_has_exited(*state.session)) {
    check_child_exit(state);
  } else {
    check_silence(state);
  }
}

}  // namespace atb::pty_worker
