/*
 * Turns swarm's options into checked values and builds the texts that depend on the pattern. The
 * catalogue in swarm_patterns feeds the listing, the option check and that check's error message,
 * so a new entry there reaches all three. Option readers return an Error with the user's own text
 * quoted where it helps, rather than falling back to a default. Worker names carry the run id, and
 * short_worker_name cuts them down for display.
 */
#include "broker/swarm/patterns.hpp"

#include <charconv>
#include <cstdio>

#include <fmt/format.h>

#include "broker/protocol/record_utils.hpp"
#include "common/unicode.hpp"

namespace atb::swarm {

const std::vector<SwarmPattern>& swarm_patterns() {
  // Built on the first call and kept until the program ends, so callers may hold the reference and
  // the views in it.
  static const std::vector<SwarmPattern> kPatterns = {
      {"fan-out", "Parallel execution across multiple workers"},
      {"pipeline", "Sequential stages where each step builds on prior output"},
      {"competitive", "Independent teams compete to produce the best answer"},
      {"hub-spoke", "Central coordinator with worker spokes"},
      {"consensus", "Teams collaborate to reach agreement"},
      {"mesh", "Fully connected peer communication"},
      {"handoff", "Sequential handoff between teams"},
      {"cascade", "Progressive delegation down a chain"},
      {"dag", "Dependency-aware directed graph execution"},
      {"debate", "Structured argument and rebuttal between teams"},
      {"hierarchical", "Tree-structured orchestration"},
      {"map-reduce", "Parallel mapping with reducer aggregation"},
      {"scatter-gather", "Scatter requests, gather responses"},
      {"supervisor", "Supervisor-led execution and correction"},
      {"reflection", "Self-critique and iterative refinement"},
      {"red-team", "Adversarial attacker/defender workflow"},
      {"verifier", "Generation with explicit verification"},
      {"auction", "Task bidding and winner execution"},
      {"escalation", "Tiered escalation from lower to higher expertise"},
      {"saga", "Compensating transactions for multi-step workflows"},
      {"circuit-breaker", "Fallback orchestration under failure conditions"},
      {"blackboard", "Shared-state blackboard collaboration"},
      {"swarm", "Emergent neighborhood swarm behavior"},
      {"review-loop", "Implementation/review feedback loop"},
  };
  return kPatterns;
}

std::string pattern_list_text() {
  std::string out = "Available swarm patterns:\n";
  // The column is 15 wide because the longest name, "circuit-breaker", has 15 characters; a longer
  // one would push its description out of line.
  for (const auto& p : swarm_patterns()) out += fmt::format("- {:<15} {}\n", p.name, p.description);
  return out;
}

void print_pattern_list() {
  std::string text = pattern_list_text();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

Result<std::string> parse_swarm_pattern(std::string_view option) {
  // Case and outer spaces don't matter, so " Fan-Out " finds "fan-out", but the rest must match in
  // full. `names` grows during the search and is complete only when nothing matched, which is when
  // the error needs it.
  std::string wanted = unicode::to_ascii_lower(unicode::trim(option));
  std::string names;
  for (const auto& p : swarm_patterns()) {
    if (p.name == wanted) return std::string(p.name);
    if (!names.empty()) names += ", ";
    names += p.name;
  }
  return Error(fmt::format("unsupported pattern '{}'. Use --list to view valid patterns: {}", option, names));
}

namespace {

// Digits with at most one leading "+", fitting in 64 bits.
std::optional<std::uint64_t> read_unsigned(std::string_view t, std::string* why) {
  // std::from_chars accepts no "+", so it is removed here. A lone "+" then counts as empty, and
  // "++5" fails on its second sign.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) {
    if (why) *why = "cannot parse integer from empty string";
    return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec == std::errc::result_out_of_range) {
    if (why) *why = "number too large to fit in target type";
    return std::nullopt;
  }
  // Parsing must reach the end of the text: "12x" yields 12 but stops at "x", so it is refused.
  // "-5" fails too, as the target is unsigned.
  if (ec != std::errc() || end != t.data() + t.size()) {
    if (why) *why = "invalid digit found in string";
    return std::nullopt;
  }
  return v;
}

}  // namespace

Result<std::uint64_t> parse_swarm_timeout(std::string_view option) {
  std::string_view trimmed = unicode::trim(option);
  if (trimmed.empty()) return Error("--timeout cannot be empty");
  std::string t = unicode::to_ascii_lower(trimmed);
  // A bare number is tried first; otherwise the last digit of "300" would be taken for a unit.
  if (auto whole = read_unsigned(t, nullptr)) {
    if (*whole == 0) return Error("--timeout must be greater than zero");
    return *whole;
  }
  auto invalid = [&] {
    return fmt::format(
        "invalid --timeout value '{}'. Use seconds (e.g. 300) or suffixed units like 30s/5m/1h", option);
  };
  // A single character that is no digit, such as "s", has no number before it; it gets the general
  // message instead of one about an empty string.
  if (unicode::char_count(t) == 1) return Error(invalid());
  // The unit is the last character, which may take several bytes.
  size_t unit_at = t.size() - 1;
  while (unit_at > 0 && (static_cast<unsigned char>(t[unit_at]) & 0xC0) == 0x80) --unit_at;
  // "30m" splits into "30" and "m". The number is judged before the unit, so "5d" is told about
  // its unit but "xd" about its number. A space between them, as in "5 m", stays with the number
  // and makes it invalid.
  std::string_view number = std::string_view(t).substr(0, unit_at);
  std::string_view unit = std::string_view(t).substr(unit_at);
  std::string why;
  auto value = read_unsigned(number, &why);
  if (!value) return Error(why).context(invalid());
  if (*value == 0) return Error("--timeout must be greater than zero");
  // Zero marks an unknown unit and must be caught before the division below.
  std::uint64_t factor = 0;
  if (unit == "s") factor = 1;
  if (unit == "m") factor = 60;
  if (unit == "h") factor = 3600;
  if (factor == 0)
    return Error(fmt::format("unsupported --timeout unit '{}'. Use s, m, or h (example: 30m)", unit));
  // Products past the signed 64-bit range count as too large, as 5000000000000000h must.
  if (*value > static_cast<std::uint64_t>(INT64_MAX) / factor) return Error("--timeout value is too large");
  // Cannot wrap, because the check above divides the limit instead of multiplying the value. For
  // "h" the largest number let through is 9223372036854775807 / 3600 = 2562047788015215.
  return *value * factor;
}

std::vector<std::string> swarm_worker_names(std::string_view pattern, std::uint64_t teams,
                                            std::string_view run_id) {
  // No teams means no names; the numbering below runs from 1 to `teams`.
  if (teams == 0) return {};
  auto prefix = pattern == "pipeline" ? protocol::kSwarmStagePrefix : protocol::kSwarmTeamPrefix;
  return protocol::swarm_worker_names(prefix, run_id, 1, teams);
}

std::string short_worker_name(std::string_view name) {
  // Cuts from the right, so dashes in the front part survive. A name with fewer than two dashes
  // loses what it can: "a-b" becomes "a", and "a" stays as it is.
  for (int i = 0; i < 2; ++i) {
    auto dash = name.rfind('-');
    if (dash == std::string_view::npos) break;
    name = name.substr(0, dash);
  }
  return std::string(name);
}

std::string team_prompt(std::string_view pattern, std::string_view task, std::uint64_t index,
                        std::uint64_t teams, const std::optional<std::string>& previous) {
  std::string prompt;
  if (pattern == "pipeline") {
    prompt = fmt::format("You are pipeline stage {}/{}. Build on previous stage output when present.",
                         index + 1, teams);
  } else if (pattern == "competitive") {
    prompt =
        fmt::format("You are team {}/{} in a competitive swarm. Produce the strongest independent solution.",
                    index + 1, teams);
  } else {
    prompt = fmt::format("You are team {}/{} in a {} swarm pattern.", index + 1, teams, pattern);
  }
  prompt += "\n\nPrimary task:\n";
  prompt += task;
  // Tests for presence, not for text: an empty previous result still gets its heading.
  // run_team_phase passes one only to pipeline stages after the first.
  if (previous) {
    prompt += "\n\nPrevious stage result:\n";
    prompt += *previous;
  }
  prompt +=
      "\n\nWhen you are done, use the `mcp__agent-trellan__remove_agent` MCP tool to release yourself, or "
      "simply "
      "exit. The orchestrator will collect your output automatically.";
  return prompt;
}

// The views point into `text`, which must outlive them. "a\r\n\nb" gives "a", "" and "b"; a "\r"
// at the very end with no "\n" after it is kept.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace atb::swarm
