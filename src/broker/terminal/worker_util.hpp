#pragma once
// Small operations the PTY worker and wrap mode use around injection and
// output handling.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace re2 {
class RE2;
}

namespace atb::terminal {

// The adaptive delay before each injection.
struct PollBackoff {
  std::chrono::nanoseconds delay = std::chrono::milliseconds(100);
  uint32_t up_steps = 0;
  uint32_t down_calls = 0;
};

void next_poll_backoff(PollBackoff& backoff, bool step_up);

bool contains_after_strip(std::string_view text, std::string_view needle);

// Line breaks in one form: a terminal shows a typed line feed as CR LF, and
// programs redraw with bare carriage returns, so every CR is dropped.
std::string normalize_line_breaks(std::string_view text);

// Whether `typed` shows in `text` as its echo: in order, in runs of at least
// kMinEchoRun bytes or up to a line's end (a shorter text whole). A program in
// a cooked terminal writes while the kernel is still echoing the rest of what
// was typed, so the program's own output may stand between the runs, even
// inside a line. Where the program's own line ends inside the echo, the piece
// just before that line break may be shorter, down to kMinCutEchoRun bytes.
inline constexpr size_t kMinEchoRun = 16;
inline constexpr size_t kMinCutEchoRun = 8;
bool contains_echo(std::string_view text, std::string_view typed);

// Milliseconds since the Unix epoch; 0 before it, the largest value on overflow.
uint64_t unix_time_ms();
uint64_t unix_time_ms_at(std::chrono::system_clock::time_point t);

// {"delivery_id", "event_id", "timestamp", "worker_name"}.
nlohmann::json delivery_ack_frame(std::string_view delivery_id, std::string_view event_id,
                                  std::string_view worker_name, uint64_t timestamp);

// The piece after the last "/" or "\"; the whole command when that piece is empty.
std::string_view normalize_cli_name(std::string_view command);

// Codex configured with the MCP server prints a boot line before its prompt.
bool expects_mcp_boot_line(std::string_view command, const std::vector<std::string>& args);
inline bool cli_expects_mcp_boot(std::string_view command, const std::vector<std::string>& args) {
  return expects_mcp_boot_line(command, args);
}

struct McpBootLine {
  bool found = false;
  size_t end = 0;  // byte offset just after the server name
};
// Over the lower-cased recent output.
McpBootLine find_mcp_boot_line(std::string_view lowered_output);
inline std::optional<size_t> find_mcp_boot_marker(std::string_view lowered_output) {
  auto r = find_mcp_boot_line(lowered_output);
  return r.found ? std::optional<size_t>(r.end) : std::nullopt;
}

// "(?i)\bcontext\s+(\d{1,3})%\s+left\b", compiled once per process.
const re2::RE2& context_left_regex();
// The last match's number, capped at 100.
std::optional<uint8_t> parse_context_left_pct(std::string_view clean_text);

}  // namespace atb::terminal
