/*
 * Paces injections, checks whether typed text came back as an echo, and reads program names, boot
 * lines and a context percentage out of text. The functions keep no state between calls apart from
 * the compiled regex; the pacing state belongs to the caller and is changed in place.
 * contains_echo turns to piece_cut_by_a_line_end when the next run is not found, and both take the
 * typed text strictly in order.
 */
#include "broker/terminal/worker_util.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <utility>
#include <nlohmann/json.hpp>

#include "broker/terminal/text_tail.hpp"
#include "broker/util/ansi_strip.hpp"
#include "common/unicode.hpp"

namespace atb::terminal {

void next_poll_backoff(PollBackoff& backoff, bool step_up) {
  using std::chrono::milliseconds;
  if (step_up) {
    backoff.down_calls = 0;
    uint32_t n = backoff.up_steps;
    // The count stays at its maximum, because wrapping to 0 would bring the delay back to 100 ms.
    if (backoff.up_steps < std::numeric_limits<uint32_t>::max()) ++backoff.up_steps;
    static constexpr milliseconds kSteps[] = {milliseconds(100), milliseconds(200), milliseconds(500),
                                              milliseconds(1000), milliseconds(2000)};
    backoff.delay = n < 5 ? kSteps[n] : milliseconds(5000);
    return;
  }
  backoff.up_steps = 0;
  ++backoff.down_calls;
  // Every third call in a row without a step up halves the delay: 500 ms goes to 250, then 125,
  // and then 62 is raised to the floor of 100.
  if (backoff.down_calls < 3) return;
  backoff.down_calls = 0;
  auto m = std::chrono::duration_cast<milliseconds>(backoff.delay).count();
  auto h = m / 2;
  backoff.delay = (m < 2000 && h <= 100) ? milliseconds(100) : milliseconds(h);
}

bool contains_after_strip(std::string_view text, std::string_view needle) {
  return contains(strip_ansi_escapes(text), needle);
}

std::string normalize_line_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\r') out.push_back(c);
  }
  return out;
}

namespace {

// Where a piece of the echo shorter than a run ends right at a line break of
// the program's own (the echo has no line break there): the program's line
// ended inside the echo. Returns the piece's start and length.
std::optional<std::pair<size_t, size_t>> piece_cut_by_a_line_end(std::string_view text, std::string_view typed,
                                                                 size_t from) {
  for (size_t brk = text.find('\n', from); brk != std::string_view::npos; brk = text.find('\n', brk + 1)) {
    // The piece must be shorter than a full run, lie after `from` and leave at least one typed
    // byte for the check of typed[len] below. If that byte is a line feed, the break is the echo's
    // own and does not count.
    size_t longest = std::min({kMinEchoRun - 1, brk - from, typed.size() - 1});
    for (size_t len = longest; len >= kMinCutEchoRun; --len) {
      if (typed[len] != '\n' && text.substr(brk - len, len) == typed.substr(0, len)) return std::pair{brk - len, len};
    }
  }
  return std::nullopt;
}

}  // namespace

bool contains_echo(std::string_view text, std::string_view typed) {
  size_t from = 0;
  while (typed.size() > kMinEchoRun) {
    // The earliest place the next run starts, then as far as it goes on
    // unbroken. The rest of a line is a run of its own however short: the
    // program writes just after a line of the echo is through.
    size_t key = std::min(kMinEchoRun, typed.find('\n') + 1);
    // find gives npos when no line feed is left, and adding 1 wraps it to 0. A first line "abc"
    // gives 4 instead, so it is matched together with its line feed.
    if (key == 0) key = kMinEchoRun;
    size_t at = text.find(typed.substr(0, key), from);
    if (at == std::string_view::npos) {
      auto cut = piece_cut_by_a_line_end(text, typed, from);
      if (!cut) return false;
      typed.remove_prefix(cut->second);
      from = cut->first + cut->second;
      continue;
    }
    size_t run = key;
    while (run < typed.size() && at + run < text.size() && text[at + run] == typed[run]) ++run;
    typed.remove_prefix(run);
    from = at + run;
  }
  // At most 16 bytes are left, and they have to appear whole after the last run. An empty
  // remainder, or an empty `typed` from the start, counts as shown.
  return typed.empty() || text.find(typed, from) != std::string_view::npos;
}

uint64_t unix_time_ms_at(std::chrono::system_clock::time_point t) {
  auto since = t.time_since_epoch();
  if (since.count() < 0) return 0;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  auto s = static_cast<uint64_t>(secs.count());
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Checked before the multiplication, which would wrap otherwise. A time of 1.2345 s gives 1000
  // plus 234 and drops the rest.
  if (s > kMax / 1000) return kMax;
  uint64_t ms = s * 1000;
  uint64_t extra = static_cast<uint64_t>(nanos) / 1000000;
  if (ms > kMax - extra) return kMax;
  return ms + extra;
}

uint64_t unix_time_ms() {
  return unix_time_ms_at(std::chrono::system_clock::now());
}

nlohmann::json delivery_ack_frame(std::string_view delivery_id, std::string_view event_id,
                                  std::string_view worker_name, uint64_t timestamp) {
  nlohmann::json payload = nlohmann::json::object();
  payload["delivery_id"] = std::string(delivery_id);
  payload["event_id"] = std::string(event_id);
  payload["worker_name"] = std::string(worker_name);
  payload["timestamp"] = timestamp;
  return payload;
}

std::string_view normalize_cli_name(std::string_view command) {
  size_t sep = command.find_last_of("/\\");
  if (sep == std::string_view::npos) return command;
  std::string_view last = command.substr(sep + 1);
  return last.empty() ? command : last;
}

bool expects_mcp_boot_line(std::string_view command, const std::vector<std::string>& args) {
  if (!unicode::equals_ignore_ascii_case(normalize_cli_name(command), "codex")) return false;
  for (const auto& arg : args) {
    std::string lowered = unicode::to_lower(arg);
    if (contains(lowered, "mcp_servers.agent-trellan") || contains(lowered, "mcp_servers.vossmere"))
      return true;
  }
  return false;
}

McpBootLine find_mcp_boot_line(std::string_view out) {
  for (std::string_view line : {std::string_view("booting mcp server: agent-trellan"),
                                std::string_view("booting mcp server: vossmere")}) {
    size_t at = out.find(line);
    if (at != std::string_view::npos) return {true, at + line.size()};
  }
  constexpr std::string_view kStarting = "starting mcp server";
  size_t at = out.find(kStarting);
  if (at == std::string_view::npos) return {};
  // The name must end within 200 bytes of the phrase's start, so that a name far below in the
  // output is not taken for this line.
  size_t end = floor_char_boundary(out, at + 200 < out.size() ? at + 200 : out.size());
  std::string_view window = out.substr(at, end - at);
  for (std::string_view name : {std::string_view("agent-trellan"), std::string_view("vossmere")}) {
    size_t n = window.find(name);
    if (n != std::string_view::npos) return {true, at + n + name.size()};
  }
  return {};
}

const re2::RE2& context_left_regex() {
  // The first call builds it, and concurrent callers wait for that. RE2 cannot be copied, so the
  // lambda's result is constructed directly in the static.
  static const re2::RE2 regex = [] {
    re2::RE2::Options options;
    options.set_log_errors(false);
    return re2::RE2("(?i)\\bcontext\\s+(\\d{1,3})%\\s+left\\b", options);
  }();
  if (!regex.ok()) {
    std::fprintf(stderr, "context regex compiles\n");
    std::abort();
  }
  return regex;
}

std::optional<uint8_t> parse_context_left_pct(std::string_view clean_text) {
  const re2::RE2& re = context_left_regex();
  re2::StringPiece input(clean_text.data(), clean_text.size());
  std::string digits;
  std::optional<uint8_t> last;
  // Each match moves `input` past itself, so the last percentage in the text wins. Three digits at
  // most fit an int, and 250 becomes 100 before the cast to uint8_t.
  while (re2::RE2::FindAndConsume(&input, re, &digits)) {
    int value = std::atoi(digits.c_str());
    last = static_cast<uint8_t>(value > 100 ? 100 : value);
  }
  return last;
}

}  // namespace atb::terminal
