/*
 * Decides whether fresh terminal output shows an agent at work. The marker list is picked once
 * from the program's name and handed to detect_cli_activity, which strips escapes, cuts out the
 * excluded text and then searches what is left.
 */
#include "broker/worker/activity_markers.hpp"

#include "broker/util/ansi_strip.hpp"
#include "common/unicode.hpp"

namespace atb::worker {

std::vector<std::string> cli_activity_markers(std::string_view program) {
  std::string lower = unicode::to_lower(program);
  if (lower.find("claude") != std::string::npos) {
    return {"\xE2\xA0\x8B", "\xE2\xA0\x99", "\xE2\xA0\xB9", "Tool:", "Read(", "Write(", "Edit("};
  }
  if (lower.find("codex") != std::string::npos) return {"Thinking...", "Running:", "$ ", "function_call"};
  if (lower.find("gemini") != std::string::npos) return {"Generating", "Action:", "Executing"};
  return {};
}

std::optional<std::string> detect_cli_activity(const std::vector<std::string>& markers, std::string_view text,
                                               std::string_view exclude) {
  std::string rest = strip_ansi_escapes(text);
  // An empty `exclude` would match at every position without advancing, and the loop would never
  // end.
  if (!exclude.empty()) {
    std::string kept;
    size_t pos = 0;
    for (;;) {
      size_t hit = rest.find(exclude, pos);
      if (hit == std::string::npos) break;
      kept.append(rest, pos, hit - pos);
      pos = hit + exclude.size();
    }
    // Removed pieces are not rescanned: cutting "ab" from "aabb" leaves "ab".
    kept.append(rest, pos, std::string::npos);
    rest.swap(kept);
  }
  if (markers.empty()) {
    if (unicode::is_blank(rest)) return std::nullopt;
    return std::string("any_output");
  }
  // List order decides, not position in the text.
  for (const auto& m : markers) {
    if (rest.find(m) != std::string::npos) return m;
  }
  return std::nullopt;
}

}  // namespace atb::worker
