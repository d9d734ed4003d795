/*
 * Decides which agent text counts as a result and which lines are worth showing while teams work.
 * A result comes from a message sent by a pending team or from a marker in the agent's own text;
 * both go through extract_result_marker. Terminal noise such as spinner lines and key hints is
 * filtered by line before anything is shown or kept as output. The progress functions hold no
 * state: the caller owns the two TeamLines maps, and team_status_line updates the second to
 * remember what it has shown.
 */
#include "broker/swarm/results.hpp"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "broker/swarm/patterns.hpp"
#include "broker/util/ansi_strip.hpp"
#include "common/unicode.hpp"

namespace atb::swarm {

namespace {

// Compared as whole UTF-8 sequences of three bytes each, so another character that shares only the
// first bytes doesn't match.
constexpr std::array<std::string_view, 10> kSpinnerGlyphs = {
    "\u280b", "\u2819", "\u2839", "\u2838", "\u283c", "\u2834", "\u2826", "\u2827", "\u2807", "\u280f"};

bool starts_with_spinner(std::string_view line) {
  for (auto g : kSpinnerGlyphs)
    if (line.starts_with(g)) return true;
  return false;
}

bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

// At most `max` bytes on a character boundary, "..." added when cut.
std::string cut_with_ellipsis(std::string_view text, size_t limit, size_t keep) {
  // Callers pass `keep` three below `limit` to leave room for the dots: with 80 and 77, a text of
  // 80 bytes stays whole, while one of 81 shrinks to at most 77 plus "...".
  if (text.size() <= limit) return std::string(text);
  return std::string(unicode::truncate_at_char_boundary(text, keep)) + "...";
}

}  // namespace

std::string extract_result_marker(std::string_view text) {
  // Escapes go first, because a colour code inside a marker would hide it. `t` is a view into
  // `stripped`, so results are copied out before returning.
  std::string stripped = strip_ansi_escapes(text);
  std::string_view t = unicode::trim(stripped);
  // The bracketed form must be tried first, since the plain "RESULT:" also occurs inside it.
  // "<<<RESULT: 42 >>> bye" gives "42"; without ">>>" everything after the marker is taken. The 10
  // is the marker's length.
  if (auto at = t.find("<<<RESULT:"); at != std::string_view::npos) {
    std::string_view rest = t.substr(at + 10);
    if (auto end = rest.find(">>>"); end != std::string_view::npos) rest = rest.substr(0, end);
    return std::string(unicode::trim(rest));
  }
  if (auto at = t.find("RESULT:"); at != std::string_view::npos)
    return std::string(unicode::trim(t.substr(at + 7)));
  return std::string(t);
}

std::optional<std::string> result_from_agent_text(std::string_view text) {
  if (!contains(text, "RESULT:")) return std::nullopt;
  // Instructions echoed by the agent can contain a sample marker, which would otherwise be taken
  // for the team's answer.
  if (contains(text, "send exactly one trellan") || contains(text, "Example trellan output"))
    return std::nullopt;
  return extract_result_marker(text);
}

std::optional<std::pair<std::string, std::string>> inbound_message_text(
    const nlohmann::json& payload, const std::set<std::string>& pending) {
  if (!payload.is_object()) return std::nullopt;
  auto from = payload.find("from");
  if (from == payload.end() || !from->is_string()) return std::nullopt;
  std::string sender = from->get<std::string>();
  // Messages from senders outside the pending set are dropped, whatever they say.
  if (!pending.count(sender)) return std::nullopt;
  auto body = payload.find("body");
  if (body == payload.end() || !body->is_string()) return std::nullopt;
  std::string result = extract_result_marker(body->get_ref<const std::string&>());
  // A bare "RESULT:" gives an empty text and doesn't count as an answer.
  if (result.empty()) return std::nullopt;
  return std::make_pair(std::move(sender), std::move(result));
}

void record_last_meaningful_line(TeamLines& team_last_line, const std::string& name, std::string_view chunk) {
  for (std::string_view raw : split_lines(chunk)) {
    std::string_view line = unicode::trim(raw);
    // Lines of up to three bytes are too short to tell anything. A chunk with nothing but noise
    // leaves the team's earlier entry in place.
    if (line.size() <= 3 || starts_with_spinner(line) || line.starts_with("? for shortcuts") ||
        contains(line, "context left") || line.starts_with("Thinking") ||
        line.starts_with("Find and fix a bug"))
      continue;
    team_last_line[name] = std::string(line);
  }
}

std::string team_output_tail(std::string_view output) {
  constexpr std::string_view kNoOutput = "(agent exited with no output)";
  std::string_view all = unicode::trim(output);
  if (all.empty()) return std::string(kNoOutput);
  std::vector<std::string_view> kept;
  for (std::string_view raw : split_lines(all)) {
    std::string_view t = unicode::trim(raw);
    if (t.empty() || t.starts_with("? for shortcuts") || contains(t, "context left")) continue;
    if (t.size() >= 8 && t.starts_with("Thinking")) continue;
    if (t.size() >= 3 && starts_with_spinner(t)) continue;
    // Filters look at the trimmed line, but the raw one is kept, so indentation inside the output
    // survives.
    kept.push_back(raw);
  }
  if (kept.empty()) return std::string(kNoOutput);
  std::string out;
  // With 120 kept lines this starts at index 70 and joins the last 50. Noise was removed before
  // counting, so it takes up none of them.
  size_t from = kept.size() > 50 ? kept.size() - 50 : 0;
  for (size_t i = from; i < kept.size(); ++i) {
    if (i > from) out += "\n";
    out += kept[i];
  }
  return out;
}

std::string record_team_completion(std::string_view name, std::string_view how, std::string_view result,
                                   std::size_t remaining) {
  std::string preview;
  // Joins the non-blank lines with single spaces, so that a result of many lines still fits one
  // progress line: "a", "" and " b" become "a b".
  for (std::string_view raw : split_lines(result)) {
    std::string_view t = unicode::trim(raw);
    if (t.empty()) continue;
    if (!preview.empty()) preview += " ";
    preview += t;
  }
  return fmt::format("[swarm] {} completed via {} ({} remaining) \u21b3 {}", short_worker_name(name), how,
                     remaining, cut_with_ellipsis(preview, 80, 77));
}

std::optional<std::string> team_status_line(const TeamLines& team_last_line, TeamLines& last_reported,
                                            std::uint64_t elapsed_secs,
                                            const std::set<std::string>& pending) {
  if (pending.empty()) return std::nullopt;
  std::string entries;
  for (const auto& name : pending) {
    std::string s = short_worker_name(name);
    std::string entry;
    auto line = team_last_line.find(name);
    // A line is shown once: if the team's latest line is still the one last reported, the next
    // tick says "(working...)", and a different line is shown again. last_reported changes only
    // when a line is shown, so the comparison is with what the user saw.
    if (line == team_last_line.end()) {
      entry = s + ": (starting...)";
    } else if (auto seen = last_reported.find(name);
               seen != last_reported.end() && seen->second == line->second) {
      entry = s + ": (working...)";
    } else {
      entry = s + ": " + cut_with_ellipsis(line->second, 60, 57);
      last_reported[name] = line->second;
    }
    if (!entries.empty()) entries += ", ";
    entries += entry;
  }
  return fmt::format("[swarm] {}s elapsed \u2014 {}", elapsed_secs, entries);
}

}  // namespace atb::swarm
