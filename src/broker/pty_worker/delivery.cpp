// The delivery pump: gate, pacing, typing, and the echo verification with its
// time-out fallback. A message goes in as one paste where the program has
// switched bracketed paste on; after Enter its input is read back from the
// screen, and Enter pressed again while the text still sits there. The
// re-presses are spread over later ticks: no wait holds the loop for long.
#include "broker/protocol/worker_to_broker.hpp"
#include "broker/pty_worker/handlers.hpp"
#include "broker/pty_worker/pty_input.hpp"
#include "broker/terminal/injection.hpp"
#include "broker/terminal/screen_echo.hpp"
#include "broker/terminal/text_tail.hpp"
#include "broker/util/ansi_strip.hpp"
#include "common/log.hpp"

namespace atb::pty_worker {
namespace ft = protocol::frame_type;
using namespace std::chrono_literals;

namespace {

std::string_view mode_text(protocol::MessageInjectionMode mode) {
  return protocol::message_injection_mode_text(mode);
}

constexpr size_t kTypedExitAnchors = 16;
constexpr size_t kAnchorBytes = 80;

// Remembers the header line of a typed text that holds a "/exit" line.
void remember_typed_exit(PtyWorkerState& state, std::string_view text) {
  if (!has_exit_line(text)) return;
  size_t header = text.find(terminal::kInjectedHeaderPrefix);
  if (header == std::string_view::npos) return;
  std::string_view line = text.substr(header);
  line = line.substr(0, line.find('\n'));
  if (line.size() > kAnchorBytes) line = line.substr(0, terminal::floor_char_boundary(line, kAnchorBytes));
  state.typed_exit_anchors.emplace_back(line);
  while (state.typed_exit_anchors.size() > kTypedExitAnchors) state.typed_exit_anchors.pop_front();
}

void acknowledge(PtyWorkerState& state, const std::string& delivery_id) {
  terminal::next_poll_backoff(state.pacing, false);
  state.pending_ids.erase(delivery_id);
  state.acknowledged.remember(delivery_id);
}

constexpr size_t kOutputSinceMax = 16000, kOutputSinceKeep = 12000;
// How long later messages wait for an unsent one to leave the input.
constexpr seconds kUnsentInputHold{30};

terminal::ScreenEchoView screen_view(const PtyWorkerState& state) {
  return terminal::with_screen(*state.session, [](const terminal::TerminalEmulator& e) {
    return terminal::view_screen_for_echo(e);
  });
}

// The paste mode as of the screen the worker acts on: the parser thread
// parses output into the screen before this worker's loop sees it.
bool paste_mode_on(const PtyWorkerState& state) { return terminal::pty_bracketed_paste(*state.session); }

// An earlier message still holds the input: its Enter is not settled yet, or
// it could not be confirmed and its text still shows there.
bool earlier_input_unsettled(PtyWorkerState& state) {
  for (const auto& wait : state.awaiting_echo) {
    if (wait.submission == Submission::Pending) return true;
  }
  if (!state.unsent_input) return false;
  if (state.now() - state.unsent_input->since >= kUnsentInputHold) {
    log::warn(kModuleLogTarget, "typed message still in the agent's input; typing the next one anyway",
              {log::field("held_secs", kUnsentInputHold.count())});
    state.unsent_input.reset();
    return false;
  }
  auto marks = terminal::mark_screen_echo(screen_view(state), state.unsent_input->screen_key,
                                          state.unsent_input->typed_text);
  if (terminal::text_in_input(marks, state.unsent_input->screen_key.size())) return true;
  state.unsent_input.reset();
  return false;
}

// Sends the acknowledgement of a wait whose echo and submission are known.
void report_verified(PtyWorkerState& state, EchoWait wait) {
  log::debug(kModuleLogTarget, "delivery echo verified",
             {log::field("delivery_id", wait.delivery_id), log::field("attempts", wait.attempts)});
  state.send(ft::kDeliveryAck, wait.request_id,
             protocol::delivery_ack_payload_to_value({wait.delivery_id, wait.event_id}));
  auto payload = protocol::delivery_verified_payload(wait.delivery_id, wait.event_id);
  if (wait.submission == Submission::Unconfirmed) payload["submission"] = "unconfirmed";
  state.send(ft::kDeliveryVerified, std::nullopt, std::move(payload));
  if (state.progress_markers) {
    state.activity_watch.push_back(ActivityWatch{
        wait.delivery_id, wait.event_id, wait.typed_text, {}, *state.progress_markers, state.now()});
  }
  acknowledge(state, wait.delivery_id);
}

void give_up_submission(PtyWorkerState& state, EchoWait& wait) {
  wait.submission = Submission::Unconfirmed;
  log::warn(kModuleLogTarget, "typed message still in the agent's input after Enter",
            {log::field("delivery_id", wait.delivery_id), log::field("enter_presses", wait.enter.enter_presses)});
  state.unsent_input = UnsentInput{wait.screen_key, wait.typed_text, state.now()};
}

// Reports every wait whose echo was seen and whose Enter is settled, the
// newest first, as one chunk may complete several.
void report_settled(PtyWorkerState& state) {
  for (size_t i = state.awaiting_echo.size(); i-- > 0;) {
    EchoWait& it = state.awaiting_echo[i];
    if (!it.echo_seen || it.submission == Submission::Pending) continue;
    EchoWait wait = std::move(it);
    state.awaiting_echo.erase(state.awaiting_echo.begin() + static_cast<std::ptrdiff_t>(i));
    report_verified(state, std::move(wait));
  }
}

}  // namespace

void pump_deliveries(PtyWorkerState& state) {
  if (state.pending.empty()) return;
  // Keys typed into a start-up dialog would answer it: deliveries wait.
  if (start_up_holds_typing(state)) return;
  {
    const QueuedDelivery& front = state.pending.front();
    if (terminal::injection_gate_holds(state.auto_enter.send_hint_visible,
                                       mode_text(front.delivery.injection_mode), front.queued_at,
                                       state.now())) {
      return;
    }
  }
  // Typing waits until earlier input has reached the terminal, so a
  // delivery never piles up behind an agent that stopped reading.
  collect_pty_input(state);
  if (pty_input_pending(state)) return;
  // One message, one prompt: nothing is typed onto an earlier message.
  if (earlier_input_unsettled(state)) return;
  QueuedDelivery entry = std::move(state.pending.front());
  state.pending.pop_front();
  const auto& d = entry.delivery;

  state.sleep_for(state.pacing.delay);

  if (d.injection_mode == protocol::MessageInjectionMode::Steer) {
    log::debug(kModuleLogTarget, "steer mode: sending ESC ESC before message injection",
               {log::field("delivery_id", d.delivery_id)});
    auto esc = type_and_wait(state, "\x1b\x1b", kInjectionWriteWait);
    if (!esc.ok()) {
      log::warn(kModuleLogTarget, "steer mode ESC ESC write failed, re-queuing delivery",
                {log::field("delivery_id", d.delivery_id), log::field("error", esc.error().chain_text())});
      state.pending.push_front(std::move(entry));
      return;
    }
    state.sleep_for(120ms);
    state.auto_enter.send_hint_visible = false;
  } else if (state.auto_enter.send_hint_visible) {
    log::warn(kModuleLogTarget, "auto-suggestion visible; sending Escape to dismiss before injection",
              {log::field("delivery_id", d.delivery_id)});
    (void)type_into_pty(state, "\x1b");
    state.sleep_for(100ms);
    state.auto_enter.send_hint_visible = false;
  }

  const Instant now = state.now();
  bool full_reminder =
      !state.is_cursor && (!state.last_reminder_at || whole_secs(*state.last_reminder_at, now) >= 300);
  std::string text = terminal::format_injection(d.from, d.event_id, d.body, d.target, full_reminder,
                                                state.agent_token_present, state.env_agent_name,
                                                d.workspace_id, d.workspace_alias);
  if (full_reminder) state.last_reminder_at = now;
  remember_typed_exit(state, text);

  // What the screen shows of this text before it is typed does not count as its echo.
  const std::string screen_key = terminal::squeeze_for_echo(text);
  const auto screen_before = terminal::mark_screen_echo(screen_view(state), screen_key, text);
  // A program that switched bracketed paste on takes the whole text as one
  // paste, its line breaks inside it; the text itself holds no escapes.
  const bool pasted = paste_mode_on(state);
  const bool tracked = state.confirm_submission && pasted;
  auto typed = pasted
                   ? type_and_wait(state, terminal::as_bracketed_paste(text), kInjectionWriteWait)
                   : type_and_wait(state, text, kInjectionWriteWait);
  if (!typed.ok()) {
    log::warn(kModuleLogTarget, "PTY injection write failed, re-queuing delivery",
              {log::field("delivery_id", d.delivery_id), log::field("error", typed.error().chain_text())});
    state.pending.push_front(std::move(entry));
    return;
  }
  state.sleep_for(50ms);
  (void)type_into_pty(state, "\r");
  state.send(
      ft::kDeliveryInjected, std::nullopt,
      terminal::delivery_ack_frame(d.delivery_id, d.event_id, state.worker_name, terminal::unix_time_ms()));

  const Instant injected_at = state.now();
  state.auto_enter.enter_pending_since = injected_at;
  state.auto_enter.nudge_count = 0;
  EchoWait wait{d.delivery_id, d.event_id, std::move(text), entry.request_id, injected_at, 1};
  wait.screen_key = screen_key;
  wait.screen_before = screen_before;
  wait.submission = tracked ? Submission::Pending : Submission::NotTracked;
  wait.blind = state.typing_blind;
  wait.enter.last_enter_at = injected_at;
  state.awaiting_echo.push_back(std::move(wait));
}

void note_output_for_echoes(PtyWorkerState& state, std::string_view clean) {
  for (auto& wait : state.awaiting_echo) {
    terminal::append_bounded(wait.output_since, clean, kOutputSinceMax, kOutputSinceKeep);
    wait.enter.output_after_enter = true;
  }
}

void check_echoes(PtyWorkerState& state) {
  if (state.awaiting_echo.empty()) return;
  std::optional<terminal::ScreenEchoView> view;
  for (auto& wait : state.awaiting_echo) {
    if (wait.echo_seen) continue;
    // The stream since typing: line breaks compared in one form, as the
    // terminal turns each typed line feed into CR LF; the program's own
    // output may stand between pieces of the echo.
    // A program that redraws its whole screen sends text again that was there
    // before: the stream proves the echo only for a text the screen did not show.
    std::string clean = terminal::normalize_line_breaks(wait.output_since);
    std::string typed = terminal::normalize_line_breaks(wait.typed_text);
    if (wait.screen_before.whole_count == 0 && terminal::contains_echo(clean, typed)) {
      log::debug(kModuleLogTarget, "echo in stream", {log::field("delivery_id", wait.delivery_id)});
      wait.echo_seen = true;
      continue;
    }
    // The rendered screen: a box redrawn with cursor moves and wrapped rows.
    if (!view) view = screen_view(state);
    auto marks = terminal::mark_screen_echo(*view, wait.screen_key, wait.typed_text);
    if (terminal::screen_echo_seen(wait.screen_before, marks, wait.screen_key.size())) {
      log::debug(kModuleLogTarget, "echo on screen",
                 {log::field("delivery_id", wait.delivery_id), log::field("tail", marks.tail_at_cursor),
                  log::field("tail_before", wait.screen_before.tail_at_cursor),
                  log::field("whole", marks.whole_count), log::field("whole_before", wait.screen_before.whole_count)});
      wait.echo_seen = true;
    }
  }
  report_settled(state);
}

void check_submissions(PtyWorkerState& state) {
  if (state.awaiting_echo.empty()) return;
  const Instant now = state.now();
  std::optional<terminal::ScreenEchoView> view;
  for (auto& wait : state.awaiting_echo) {
    if (wait.submission != Submission::Pending) continue;
    if (!view) view = screen_view(state);
    auto marks = terminal::mark_screen_echo(*view, wait.screen_key, wait.typed_text);
    const bool in_input = terminal::text_in_input(marks, wait.screen_key.size());
    const auto presses = wait.enter.enter_presses;
    switch (terminal::next_enter_step(wait.enter, in_input, terminal::input_row_empty(*view), now)) {
      case terminal::EnterStep::Wait:
        break;
      case terminal::EnterStep::Confirmed:
        wait.submission = Submission::Confirmed;
        log::debug(kModuleLogTarget, "typed message left the agent's input",
                   {log::field("delivery_id", wait.delivery_id), log::field("enter_presses", presses)});
        break;
      case terminal::EnterStep::PressEnter:
        log::debug(kModuleLogTarget, "typed message still in the agent's input; pressing Enter again",
                   {log::field("delivery_id", wait.delivery_id), log::field("enter_presses", presses)});
        (void)type_into_pty(state, "\r");
        break;
      case terminal::EnterStep::Settle:
        if (in_input || presses >= terminal::kMaxEnterPresses) {
          give_up_submission(state, wait);
        } else {
          // Neither the text nor an empty input shows: nothing more to learn by pressing.
          wait.enter.enter_presses = terminal::kMaxEnterPresses;
        }
        break;
    }
  }
  report_settled(state);
}

void scan_echo_timeouts(PtyWorkerState& state) {
  const Instant now = state.now();
  const uint64_t window_secs =
      static_cast<uint64_t>(std::chrono::duration_cast<seconds>(state.echo_window).count());
  for (auto it = state.awaiting_echo.begin(); it != state.awaiting_echo.end();) {
    if (now - it->injected_at < state.echo_window) {
      ++it;
      continue;
    }
    if (it->submission == Submission::Pending) give_up_submission(state, *it);
    if (it->echo_seen) {
      EchoWait wait = std::move(*it);
      it = state.awaiting_echo.erase(it);
      report_verified(state, std::move(wait));
      continue;
    }
    EchoWait wait = std::move(*it);
    it = state.awaiting_echo.erase(it);
    if (wait.blind) {
      // Typed with the program's input never seen, and not seen now either:
      // nothing says it arrived.
      log::warn(kModuleLogTarget, "delivery echo not seen and the program's input never shown; not delivered",
                {log::field("delivery_id", wait.delivery_id)});
      state.send(ft::kDeliveryFailed, wait.request_id,
                 protocol::delivery_failed_payload(wait.delivery_id, wait.event_id,
                                                   "echo not detected within " + std::to_string(window_secs) +
                                                       "s window; the program's input was never shown"));
      acknowledge(state, wait.delivery_id);
      continue;
    }
    log::debug(kModuleLogTarget,
               "delivery echo not detected within verification window; acknowledging via timeout fallback",
               {log::field("delivery_id", wait.delivery_id), log::field("attempts", wait.attempts)});
    state.send(ft::kDeliveryAck, wait.request_id,
               protocol::delivery_ack_payload_to_value({wait.delivery_id, wait.event_id}));
    auto payload = protocol::delivery_verified_timeout_payload(wait.delivery_id, wait.event_id, window_secs);
    if (wait.submission == Submission::Unconfirmed) payload["submission"] = "unconfirmed";
    state.send(ft::kDeliveryVerified, wait.request_id, std::move(payload));
    acknowledge(state, wait.delivery_id);
  }
}

}  // namespace atb::pty_worker
