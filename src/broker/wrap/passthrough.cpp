// The terminal side of a wrap session: keystrokes in, the agent's output out
// byte for byte, the screen state injection relies on, and the console size.
#include <unistd.h>

#include <cerrno>

#include "broker/pty_worker/auto_responders.hpp"
#include "broker/loop_state/payload_text.hpp"
#include "broker/util/ansi_strip.hpp"
#include "broker/wrap/console.hpp"
#include "broker/wrap/handlers.hpp"
#include "common/log.hpp"
#include "common/unicode.hpp"

namespace atb::wrap {

namespace {

constexpr std::size_t kOutboundIdMax = 4000;
constexpr std::size_t kOutboundIdKeep = 3000;

// Start of the character holding byte `pos` (or `pos` itself at a boundary).
std::size_t char_start(std::string_view s, std::size_t pos) {
  while (pos > 0 && pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) --pos;
  return pos;
}

}  // namespace

std::string wrap_delivery_id(const std::string& event_id) {
  return "wrap_" + event_id;
}

void handle_keystroke(WrapLoopState& state, const std::string& chunk) {
  (void)terminal::write_pty_queued(*state.agent_pty, chunk);
}

bool write_all_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void append_outbound_ids(std::string& buffer, std::string_view stripped) {
  buffer.append(stripped);
  if (buffer.size() > kOutboundIdMax) {
    std::size_t cut = char_start(buffer, buffer.size() - kOutboundIdKeep);
    buffer.erase(0, cut);
  }
}

void preseed_outbound_ids(WrapLoopState& state) {
  auto ids = runtime::extract_id_values(state.outbound_id_buffer);
  auto now = Clock::now();
  for (const auto& id : ids) {
    for (const auto& m : state.memberships) {
      if (state.dedup.insert_if_new(m.workspace_id + ":" + id, now)) {
        log::debug(kWrapLogTarget, "pre-seeded dedup with outbound message id: " + id,
                   {log::field("workspace_id", m.workspace_id)});
      }
    }
  }
}

void handle_pty_output(WrapLoopState& state, const std::string& chunk) {
  // Errors are dropped: the user's terminal may be gone. Raw writes need no flush.
  (void)write_all_fd(state.stdout_fd, chunk);
  std::string text = unicode::decode_utf8_lossy(chunk);
  std::string stripped = strip_ansi_escapes(text);
  auto& ae = state.auto_enter;
  ae.last_output_at = Clock::now();
  terminal::track_send_hint(ae, text);
  terminal::record_screen_tail(ae, text);
  terminal::reset_nudges_on_output(ae, text);
  append_outbound_ids(state.outbound_id_buffer, stripped);
  preseed_outbound_ids(state);
  pty_worker::SessionResponderIo io(*state.agent_pty);
  pty_worker::run_prompt_responders(ae, text, io);
  verify_echoes(state, text);
}

void handle_nudge_tick(WrapLoopState& state) {
  terminal::nudge_unsent_input(state.auto_enter, *state.agent_pty);
}

void handle_console_resize(WrapLoopState& state) {
  auto size = console_size(state.console_tty_fd);
  if (!size) return;
  (void)terminal::resize_pty_session(*state.agent_pty, size->rows, size->cols);
}

}  // namespace atb::wrap
