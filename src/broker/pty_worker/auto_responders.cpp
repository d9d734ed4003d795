/*
 * Recognises known prompts in an agent's terminal output and types the answers into its session.
 * run_prompt_responders gives each chunk to the responders in turn; each collects text in its own
 * buffer in AutoEnterState, tests the escape-free form, then pauses, writes keys and clears the
 * buffer. Flags in that state make some answers one-time, while others may repeat after a
 * cool-down. Clock, pauses and writes go through ResponderIo, so the logic does not touch the
 * terminal directly. The state is changed without a lock, so calls for one state must not overlap.
 */
#include "broker/pty_worker/auto_responders.hpp"

#include <algorithm>
#include <string>
#include <thread>

#include "broker/terminal/prompt_predicates.hpp"
#include "broker/terminal/pty_session.hpp"
#include "broker/util/ansi_strip.hpp"
#include "common/log.hpp"
#include "common/unicode.hpp"

namespace atb::pty_worker {

using terminal::AutoEnterState;
using namespace std::chrono_literals;

terminal::Instant SessionResponderIo::now() {
  return terminal::Clock::now();
}
// Blocks the calling thread, so the pauses of several responders that answer the same chunk add
// up.
void SessionResponderIo::sleep_for(std::chrono::nanoseconds d) {
  std::this_thread::sleep_for(d);
}
// Only queues the bytes, and the result is dropped: a responder does not learn the outcome and
// updates its state either way.
void SessionResponderIo::write(std::string_view bytes) {
  (void)terminal::write_pty_queued(session_, bytes);
}

namespace {

constexpr std::string_view kDownArrow = "\x1b[B";

// Appends the chunk to the buffer and gives the buffer's escape-free text.
// The responders' buffers mostly hold the same recent output, so the last
// stripped buffer is remembered and reused while the next one is equal.
std::string keep_screen(std::string& buffer, std::string_view text) {
  // Text is collected across calls because a prompt can be split between chunks; the two limits
  // keep the buffer from growing with the session.
  terminal::append_bounded(buffer, text, terminal::kResponderBufferMax, terminal::kResponderBufferKeep);
  // One cache per thread, so sessions served by different threads need no lock. It may hold
  // another session's text, which is harmless because it is used only when the whole buffer is
  // equal.
  thread_local std::string last_buffer, last_screen;
  if (buffer != last_buffer) {
    last_buffer = buffer;
    last_screen = strip_ansi_escapes(buffer);
  }
  return last_screen;
}

bool cooling_down(const std::optional<terminal::Instant>& at, terminal::Instant now) {
  // The cast drops fractions: 1999 ms counts as 1 and is still cooling, 2000 ms counts as 2 and is
  // not. An unset time means no earlier answer, hence no cool-down.
  return at && std::chrono::duration_cast<std::chrono::seconds>(now - *at).count() < 2;
}

bool has(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

void announce(std::string_view message) {
  log::info(kResponderLogTarget, message);
}

}  // namespace

void answer_mcp_server_approval(AutoEnterState& state, std::string_view text, ResponderIo& io) {
  if (state.mcp_approval_answered) return;
  std::string screen = keep_screen(state.mcp_approval_screen, text);
  bool header = has(screen, "MCP Server Approval Required") || has(screen, "MCP server approval");
  bool option = has(screen, "[a] Approve all servers") || has(screen, "Approve all");
  bool key = has(screen, "[a]");
  if (!header && !option && !key) {
    // With no trace of the prompt left, the timer is cleared, so a later sighting starts its own
    // five seconds.
    state.mcp_approval_seen_at.reset();
    return;
  }
  // The heading together with an option is enough to answer at once. A single part only starts the
  // timer.
  bool ready = header && (option || key);
  auto now = io.now();
  bool answer;
  if (!state.mcp_approval_seen_at) {
    state.mcp_approval_seen_at = now;
    answer = ready;
  } else {
    // A partial match is answered once five seconds have passed since the first sighting. Time is
    // checked only when a chunk arrives: with the heading alone at 0 s, chunks at 3 s and 4.9 s do
    // nothing and one at 5 s sends "a".
    answer = ready ||
             std::chrono::duration_cast<std::chrono::seconds>(now - *state.mcp_approval_seen_at).count() >= 5;
  }
  if (!answer) return;
  state.mcp_approval_answered = true;
  io.sleep_for(100ms);
  io.write("a");
  state.mcp_approval_screen.clear();
  state.mcp_approval_seen_at.reset();
}

void answer_bypass_permissions(AutoEnterState& state, std::string_view text, ResponderIo& io) {
  if (cooling_down(state.bypass_attempted_at, io.now())) {
    // Text arriving during the cool-down is discarded, so a redraw of the prompt just answered
    // cannot trigger a second answer.
    state.bypass_screen.clear();
    return;
  }
  // Allows five attempts in all, as nothing here sets the count back. After that, chunks are no
  // longer collected.
  if (state.bypass_attempts > 4) return;
  std::string screen = keep_screen(state.bypass_screen, text);
  if (!terminal::is_bypass_permissions_prompt(screen)) return;
  // Where menus are read from the screen, a menu is theirs, also while its
  // last words are still on their way: only a typed yes/no question is left
  // to this responder.
  if (state.menus_read_from_screen) {
    const std::string lowered = unicode::to_lower(screen);
    // Returns without clearing the buffer, so a "(y/n)" that arrives in a later chunk can still
    // complete the match.
    if (lowered.find("(y/n)") == std::string::npos && lowered.find("(yes/no)") == std::string::npos) return;
  }
  state.bypass_attempts += 1;
  // Taken before the pauses, so they count towards the two seconds: after the menu answer, which
  // waits 700 ms, about 1.3 s of cool-down remain.
  state.bypass_attempted_at = io.now();
  io.sleep_for(500ms);
  // A menu needs its selection moved down one entry and then confirmed, with a pause so the
  // program can redraw in between. A typed question gets the letter and a newline.
  if (terminal::is_menu_confirmation(screen)) {
    io.write(kDownArrow);
    io.sleep_for(200ms);
    io.write("\r");
  } else {
    io.write("y\n");
  }
  state.bypass_screen.clear();
}

void answer_codex_model_upgrade(AutoEnterState& state, std::string_view text, ResponderIo& io) {
  if (state.codex_upgrade_answered) return;
  std::string screen = keep_screen(state.codex_upgrade_screen, text);
  if (!terminal::is_codex_upgrade_prompt(screen)) return;
  announce("Detected Codex model upgrade prompt, selecting 'Use existing model'");
  // Set for good, so this prompt is answered once per state and later chunks skip the buffering
  // and matching altogether.
  state.codex_upgrade_answered = true;
  io.sleep_for(100ms);
  // The answer is a relative move: it picks the second entry only while the menu starts on the
  // first.
  io.write(kDownArrow);
  io.sleep_for(100ms);
  io.write("\r");
  state.codex_upgrade_screen.clear();
}

void answer_opencode_execute(AutoEnterState& state, std::string_view text, ResponderIo& io) {
  if (cooling_down(state.opencode_answered_at, io.now())) {
    state.opencode_execute_screen.clear();
    return;
  }
  std::string screen = keep_screen(state.opencode_execute_screen, text);
  if (!terminal::is_opencode_execute_prompt(screen)) return;
  announce("Detected opencode EXECUTE permission prompt, selecting 'always allow'");
  io.sleep_for(100ms);
  io.write(kDownArrow);
  io.sleep_for(100ms);
  io.write("\r");
  state.opencode_execute_screen.clear();
  // Taken after the writes, so the full two seconds follow the last key. A time is kept instead of
  // a flag because this permission prompt can come up again for later commands.
  state.opencode_answered_at = io.now();
}

void answer_gemini_action_required(AutoEnterState& state, std::string_view text, ResponderIo& io) {
  if (cooling_down(state.gemini_action_answered_at, io.now())) {
    state.gemini_action_screen.clear();
    return;
  }
  std::string screen = keep_screen(state.gemini_action_screen, text);
  if (!terminal::is_gemini_action_required_prompt(screen)) return;
  announce("Detected Gemini 'Action Required' prompt, auto-approving with '2'");
  io.sleep_for(100ms);
  // The choice is typed as a number, so unlike the arrow-key answers it does not depend on which
  // entry is highlighted.
  io.write("2\n");
  state.gemini_action_screen.clear();
  state.gemini_action_answered_at = io.now();
}

void answer_gemini_untrusted_folder(AutoEnterState& state, std::string_view text, ResponderIo& io) {
  if (state.gemini_untrusted_answered) return;
  std::string screen = keep_screen(state.gemini_untrusted_screen, text);
  if (!terminal::is_gemini_untrusted_banner(screen)) return;
  announce("Detected Gemini 'untrusted folder' banner, sending /permissions command");
  io.sleep_for(300ms);
  io.write("/permissions\n");
  state.gemini_untrusted_screen.clear();
  state.gemini_untrusted_answered = true;
  // The trust dialog that /permissions opens is answered again.
  state.gemini_trust_answered = false;
  // Old text is dropped as well, or an earlier trust dialog still in the buffer could match again
  // before the new one is shown.
  state.gemini_trust_screen.clear();
}

void answer_gemini_trust_level(AutoEnterState& state, std::string_view text, ResponderIo& io) {
  // When menus are read from the screen, this responder stays out entirely, even after the
  // untrusted-folder answer has cleared its flag.
  if (state.gemini_trust_answered || state.menus_read_from_screen) return;
  std::string screen = keep_screen(state.gemini_trust_screen, text);
  if (!terminal::is_gemini_trust_level_prompt(screen)) return;
  announce("Detected Gemini 'Modify Trust Level' prompt, auto-selecting 'Trust this folder'");
  io.sleep_for(100ms);
  io.write("\r");
  state.gemini_trust_screen.clear();
  state.gemini_trust_answered = true;
}

void answer_claude_folder_trust(AutoEnterState& state, std::string_view text, ResponderIo& io) {
  if (state.claude_trust_answered || state.menus_read_from_screen) return;
  std::string screen = keep_screen(state.claude_trust_screen, text);
  if (!terminal::is_claude_folder_trust_prompt(screen)) return;
  announce("Detected Claude Code folder trust prompt, auto-accepting");
  io.sleep_for(100ms);
  // Newer versions list "No, exit" first, and the menu starts on it (their
  // blanks are cursor moves, gone from the escape-free text).
  std::string lowered = unicode::to_lower(screen);
  // npos is the largest size_t, so min picks whichever spelling was found and stays npos when
  // neither was.
  size_t no = std::min(lowered.find("no, exit"), lowered.find("no,exit")), yes = lowered.find("yes");
  // Down is sent only if the refusal comes first or no "yes" was found. "No, exit" at 0 and "Yes"
  // at 12 gives Down, then Enter; with "Yes" first, Enter alone accepts.
  if (no != std::string::npos && (yes == std::string::npos || no < yes)) {
    io.write(kDownArrow);
    io.sleep_for(200ms);
  }
  io.write("\r");
  state.claude_trust_screen.clear();
  state.claude_trust_answered = true;
}

// Every responder sees every chunk, and one answering does not stop the rest. The untrusted-folder
// step must run before the trust-level step, so that the flag it clears already applies to the
// same chunk.
void run_prompt_responders(AutoEnterState& state, std::string_view text, ResponderIo& io) {
  answer_mcp_server_approval(state, text, io);
  answer_bypass_permissions(state, text, io);
  answer_codex_model_upgrade(state, text, io);
  answer_opencode_execute(state, text, io);
  answer_gemini_action_required(state, text, io);
  answer_gemini_untrusted_folder(state, text, io);
  answer_gemini_trust_level(state, text, io);
  answer_claude_folder_trust(state, text, io);
}

}  // namespace atb::pty_worker
