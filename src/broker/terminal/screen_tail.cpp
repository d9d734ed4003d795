/*
 * Collects the newest non-blank lines of a screen by walking its visible rows from the bottom up
 * and then, off the alternate screen, its history. `take` applies the byte bound to both walks and
 * ends them through `full`. The kept lines are then joined in reverse, so the oldest comes first.
 */
#include "broker/terminal/screen_tail.hpp"

#include <string_view>
#include <vector>

#include "broker/terminal/text_tail.hpp"

namespace atb::terminal {

namespace {

bool blank(std::string_view line) {
  return line.find_first_not_of(" \t") == std::string_view::npos;
}

}  // namespace

std::string last_screen_lines(const TerminalEmulator& screen, size_t max_bytes) {
  const std::string visible = screen.screen_text();
  std::vector<std::string_view> lines = split_text_lines(visible);
  // Newest first, until the bound is reached.
  std::vector<std::string_view> kept;
  size_t bytes = 0;
  bool full = false;
  auto take = [&](std::string_view line) {
    if (full || blank(line)) return;
    const size_t cost = line.size() + (kept.empty() ? 0 : 1);
    if (bytes + cost > max_bytes) {
      full = true;
      if (kept.empty()) {
        // Nothing is kept yet, so the line alone exceeds the bound and the subtraction cannot
        // wrap: 10 bytes with a bound of 4 start at byte 6.
        size_t start = line.size() - max_bytes;
        while (start < line.size() && is_utf8_continuation(line[start])) ++start;
        kept.push_back(line.substr(start));
      }
      return;
    }
    kept.push_back(line);
    bytes += cost;
  };
  for (auto it = lines.rbegin(); it != lines.rend() && !full; ++it) take(*it);
  if (!screen.alternate_screen()) {
    for (size_t i = screen.history_size(); i > 0 && !full; --i) take(screen.history_line(i - 1));
  }
  std::string out;
  out.reserve(bytes);
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    if (!out.empty()) out.push_back('\n');
    out.append(*it);
  }
  return out;
}

}  // namespace atb::terminal
