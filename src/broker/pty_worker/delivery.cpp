// The delivery pump: gate, pacing, typing, and the echo verification with its
// time-out fallback.
#include "broker/protocol/worker_to_broker.hpp"
#include "broker/pty_worker/handlers.hpp"
#include "broker/pty_worker/pty_input.hpp"
#include "broker/terminal/injection.hpp"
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

  auto typed = type_and_wait(state, text, kInjectionWriteWait);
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
  state.awaiting_echo.push_back(
      EchoWait{d.delivery_id, d.event_id, std::move(text), entry.request_id, injected_at, 1});
}

void check_echoes(PtyWorkerState& state) {
  if (state.awaiting_echo.empty()) return;
  std::vector<size_t> seen;
  {
    // One stripped copy serves every waiting entry; line breaks are compared
    // in one form, as the terminal turns each typed line feed into CR LF; the
    // program's own output may stand between pieces of the echo.
    std::string clean = terminal::normalize_line_breaks(strip_ansi_escapes(state.raw_output));
    for (size_t i = 0; i < state.awaiting_echo.size(); ++i) {
      std::string typed = terminal::normalize_line_breaks(state.awaiting_echo[i].typed_text);
      if (terminal::contains_echo(clean, typed)) seen.push_back(i);
    }
  }
  for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
    EchoWait wait = std::move(state.awaiting_echo[*it]);
    state.awaiting_echo.erase(state.awaiting_echo.begin() + static_cast<std::ptrdiff_t>(*it));
    log::debug(kModuleLogTarget, "delivery echo verified",
               {log::field("delivery_id", wait.delivery_id), log::field("attempts", wait.attempts)});
    state.send(ft::kDeliveryAck, wait.request_id,
               protocol::delivery_ack_payload_to_value({wait.delivery_id, wait.event_id}));
    state.send(ft::kDeliveryVerified, std::nullopt,
               protocol::delivery_verified_payload(wait.delivery_id, wait.event_id));
    if (state.progress_markers) {
      state.activity_watch.push_back(ActivityWatch{
          wait.delivery_id, wait.event_id, wait.typed_text, {}, *state.progress_markers, state.now()});
    }
    acknowledge(state, wait.delivery_id);
  }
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
    EchoWait wait = std::move(*it);
    it = state.awaiting_echo.erase(it);
    log::debug(kModuleLogTarget,
               "delivery echo not detected within verification window; acknowledging via timeout fallback",
               {log::field("delivery_id", wait.delivery_id), log::field("attempts", wait.attempts)});
    state.send(ft::kDeliveryAck, wait.request_id,
               protocol::delivery_ack_payload_to_value({wait.delivery_id, wait.event_id}));
    state.send(ft::kDeliveryVerified, wait.request_id,
               protocol::delivery_verified_timeout_payload(wait.delivery_id, wait.event_id, window_secs));
    acknowledge(state, wait.delivery_id);
  }
}

}  // namespace atb::pty_worker
