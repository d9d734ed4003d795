#pragma once
// The unsent-input watchdog: presses Enter again, with growing waits, while an
// agent stays silent after a typed delivery; plus idleness once per silence,
// the "↵ send" hint, and the bounded text buffer of the terminal layer.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"

namespace atb::terminal {

class PtySession;

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// Bounded buffer sizes in use.
inline constexpr size_t kRecentOutputMax = 12000, kRecentOutputKeep = 8000;
inline constexpr size_t kResponderBufferMax = 2500, kResponderBufferKeep = 2000;
inline constexpr size_t kScreenTailMax = 2000, kScreenTailKeep = 1500;

struct AutoEnterState {
  AutoEnterState() : last_output_at(Clock::now()) {}
  explicit AutoEnterState(Instant now) : last_output_at(now) {}

  // The caller reads the folder-trust and bypass menus from the emulated
  // screen itself; the stream responders leave those alone.
  bool menus_read_from_screen = false;
  // The prompt responders' screen buffers (raw output, 2500/2000).
  std::string mcp_approval_screen;
  std::string bypass_screen;
  std::string codex_upgrade_screen;
  std::string opencode_execute_screen;
  std::string gemini_action_screen;
  std::string gemini_trust_screen;
  std::string gemini_untrusted_screen;
  std::string claude_trust_screen;

  std::string screen_tail;  // raw output, escape sequences kept (2000/1500)
  Instant last_output_at;

  std::optional<Instant> mcp_approval_seen_at;
  std::optional<Instant> bypass_attempted_at;
  std::optional<Instant> opencode_answered_at;
  std::optional<Instant> gemini_action_answered_at;

  std::optional<Instant> enter_pending_since;
  std::optional<Instant> last_nudge_at;
  uint32_t nudge_count = 0;
  uint32_t bypass_attempts = 0;

  bool mcp_approval_answered = false;
  bool codex_upgrade_answered = false;
  bool gemini_trust_answered = false;
  bool gemini_untrusted_answered = false;
  bool claude_trust_answered = false;

  // The agent shows its "↵ send" hint (an auto-suggestion on its input line).
  bool send_hint_visible = false;
  bool idle_reported = false;
};

// Appends; beyond `max` bytes keeps the last `keep` bytes, the cut moved back
// to the start of a character.
void append_bounded(std::string& buffer, std::string_view text, size_t max, size_t keep);

void record_screen_tail(AutoEnterState& state, std::string_view chunk);
void track_send_hint(AutoEnterState& state, std::string_view chunk);
void reset_nudges_on_output(AutoEnterState& state, std::string_view chunk);
// The same two, given the chunk's escape-free text as well.
void track_send_hint(AutoEnterState& state, std::string_view chunk, std::string_view clean);
void reset_nudges_on_clean_output(AutoEnterState& state, std::string_view clean);

// The wait before the watchdog's next Enter press, by presses made so far.
std::chrono::seconds nudge_wait(uint32_t nudge_count);

// On the worker's tick: may press Enter ("\r") through `write`.
void nudge_unsent_input(AutoEnterState& state, const std::function<Result<void>(std::string_view)>& write,
                        Instant now);
void nudge_unsent_input(AutoEnterState& state, PtySession& session);
// The earliest instant at which nudge_unsent_input may press Enter; none when
// it will not until a message is typed again. Lets a loop sleep until then.
std::optional<Instant> next_nudge_due(const AutoEnterState& state);

// True once per silence of at least `threshold`.
bool take_idle_once(AutoEnterState& state, std::chrono::nanoseconds threshold, Instant now = Clock::now());

// A "wait" delivery stays queued while the hint shows, for up to 10 s after it was queued.
bool hold_wait_delivery(bool hint_visible, std::string_view injection_mode, Instant queued_at, Instant now);
inline bool injection_gate_holds(bool hint_visible, std::string_view injection_mode, Instant queued_at,
                                 Instant now) {
  return hold_wait_delivery(hint_visible, injection_mode, queued_at, now);
}

// The text when it holds a non-white-space character.
std::optional<std::string> non_blank(std::optional<std::string> text);

// {"is_default", "workspace_alias" (when present), "workspace_id"}.
nlohmann::json serialize_workspace_entry(std::string_view workspace_id,
                                         const std::optional<std::string>& alias, bool is_default);

}  // namespace atb::terminal
