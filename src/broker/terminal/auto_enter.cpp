/*
 * Decides when to press Enter again for a delivery the agent seems not to have taken. Output
 * chunks feed the screen tail, the send hint and the nudge count in AutoEnterState; a periodic
 * tick then checks these against the pending and last-output times and may write "\r". The
 * functions take no lock, so calls sharing one state must not overlap. The code that types
 * messages and receives output has to keep enter_pending_since and last_output_at current.
 */
#include "broker/terminal/auto_enter.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "broker/terminal/injection.hpp"
#include "broker/terminal/pty_session.hpp"
#include "broker/terminal/readiness.hpp"
#include "broker/terminal/text_tail.hpp"
#include "broker/util/ansi_strip.hpp"
#include "common/unicode.hpp"

namespace atb::terminal {

void append_bounded(std::string& buffer, std::string_view text, size_t max, size_t keep) {
  buffer.append(text);
  if (buffer.size() <= max) return;
  // Keeping less than the maximum leaves room before the next trim: with 2000/1500, growing to
  // 2010 bytes cuts back to about 1500, so the next 500 or so bytes only append.
  std::string_view kept = tail_from_char_start(buffer, keep);
  // In place: the buffer keeps its storage.
  buffer.erase(0, buffer.size() - kept.size());
}

void record_screen_tail(AutoEnterState& state, std::string_view chunk) {
  append_bounded(state.screen_tail, chunk, kScreenTailMax, kScreenTailKeep);
}

void track_send_hint(AutoEnterState& state, std::string_view chunk) {
  track_send_hint(state, chunk, strip_ansi_escapes(chunk));
}

void track_send_hint(AutoEnterState& state, std::string_view chunk, std::string_view clean) {
  constexpr std::string_view kHint = "\u21B5 send";
  if (contains(chunk, "\x1b[7m") && (contains(chunk, "\x1b[27m\x1b[2m") || contains(chunk, kHint))) {
    state.send_hint_visible = true;
  } else if (contains(chunk, kHint)) {
    // A chunk with visible text but no hint clears the flag; one made only of escape sequences or
    // white space leaves it as it was.
    state.send_hint_visible = true;
  } else if (!unicode::trim(clean).empty()) {
    state.send_hint_visible = false;
  }
}

void reset_nudges_on_output(AutoEnterState& state, std::string_view chunk) {
  reset_nudges_on_clean_output(state, strip_ansi_escapes(chunk));
}

void reset_nudges_on_clean_output(AutoEnterState& state, std::string_view clean) {
  for (std::string_view line : split_text_lines(clean)) {
    line = unicode::trim(line);
    // Header lines of injected messages are skipped, so their echo isn't taken for a reply. The
    // first other non-empty line ends the search.
    if (line.empty() || line.substr(0, kInjectedHeaderPrefix.size()) == kInjectedHeaderPrefix) continue;
    // The size is that of the whole chunk in bytes, so "ok" alone doesn't restart the waits at 10
    // s.
    if (clean.size() > 10 && state.nudge_count != 0) state.nudge_count = 0;
    return;
  }
}

std::chrono::seconds nudge_wait(uint32_t nudge_count) {
  switch (nudge_count) {
    case 0:
      return std::chrono::seconds(10);
    case 1:
      return std::chrono::seconds(15);
    case 2:
      return std::chrono::seconds(25);
    case 3:
      return std::chrono::seconds(40);
    default:
      return std::chrono::seconds(60);
  }
}

void nudge_unsent_input(AutoEnterState& state, const std::function<Result<void>(std::string_view)>& write,
                        Instant now) {
  if (!state.enter_pending_since) return;
  auto wait = nudge_wait(state.nudge_count);
  // Waits run from the delivery and the last output, not from the previous press. With no output
  // after a delivery at 0 s, presses come just after 10, 15, 25, 40 and 60 s; then the count is 5
  // and they stop until it is reset.
  if (!(now - *state.enter_pending_since > wait)) return;
  if (state.nudge_count > 4) return;
  if (!(now - state.last_output_at > wait)) return;
  if (state.last_nudge_at &&
      std::chrono::duration_cast<std::chrono::seconds>(now - *state.last_nudge_at).count() < 5) {
    return;
  }
  if (detect_editor_screen(state.screen_tail)) return;
  if (state.send_hint_visible) return;
  // A failed write still counts as a press, so the tries run out either way.
  auto ignored = write("\r");
  (void)ignored;
  state.last_nudge_at = now;
  state.nudge_count += 1;
}

void nudge_unsent_input(AutoEnterState& state, PtySession& session) {
  nudge_unsent_input(
      state, [&](std::string_view bytes) { return write_pty_queued(session, bytes); }, Clock::now());
}

std::optional<Instant> next_nudge_due(const AutoEnterState& state) {
  if (!state.enter_pending_since || state.nudge_count > 4) return std::nullopt;
  const auto wait = nudge_wait(state.nudge_count);
  Instant due = std::max(*state.enter_pending_since, state.last_output_at) + wait;
  // The 5 s gap matters after a late press: delivery and last output at 0 s and a first press at
  // 13 s give max(15, 18) = 18 s. The editor and hint checks aren't considered here, so that press
  // may still be skipped.
  if (state.last_nudge_at) due = std::max(due, *state.last_nudge_at + std::chrono::seconds(5));
  return due;
}

bool take_idle_once(AutoEnterState& state, std::chrono::nanoseconds threshold, Instant now) {
  if (now - state.last_output_at >= threshold && !state.idle_reported) {
    // Nothing here clears the flag; the code that records new output must do so, or later silences
    // go unreported.
    state.idle_reported = true;
    return true;
  }
  return false;
}

bool hold_wait_delivery(bool hint_visible, std::string_view injection_mode, Instant queued_at, Instant now) {
  if (!hint_visible || injection_mode != "wait") return false;
  // Whole seconds are compared, so 9.9 s still holds and 10 s releases. A queue time later than
  // now counts as 0 and holds.
  auto since =
      now > queued_at ? std::chrono::duration_cast<std::chrono::seconds>(now - queued_at).count() : 0;
  return since < 10;
}

std::optional<std::string> non_blank(std::optional<std::string> text) {
  if (!text || unicode::is_blank(*text)) return std::nullopt;
  return text;
}

nlohmann::json serialize_workspace_entry(std::string_view workspace_id,
                                         const std::optional<std::string>& alias, bool is_default) {
  nlohmann::json entry = nlohmann::json::object();
  entry["workspace_id"] = std::string(workspace_id);
  if (alias) entry["workspace_alias"] = *alias;
  entry["is_default"] = is_default;
  return entry;
}

}  // namespace atb::terminal
