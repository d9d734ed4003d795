/*
 * Turns a filter text into a list of directives and answers whether a level is let through for a
 * target. Parsing sorts the directives by target length, longest first, and the lookup depends on
 * that order to stop early. Levels are plain numbers from 0 (off) to 5 (trace), so the final
 * decision is one comparison.
 */
#include "broker/logging/log_filter.hpp"

#include <algorithm>

#include "common/unicode.hpp"

namespace atb::logging {

namespace {

std::optional<LevelFilter> parse_level(std::string_view text) {
  std::string lower = unicode::to_ascii_lower(text);
  if (lower == "off" || lower == "0") return 0;
  if (lower == "error" || lower == "1") return 1;
  if (lower == "warn" || lower == "2") return 2;
  if (lower == "info" || lower == "3") return 3;
  if (lower == "debug" || lower == "4") return 4;
  if (lower == "trace" || lower == "5") return 5;
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  for (char c : target) {
    if (c == ' ' || c == '\t' || c == '=' || c == ',' || c == '"') return false;
  }
  return true;
}

// A plain prefix test that knows no module boundaries: "net" matches "net::ws" and also "network".
// The empty directive matches every target.
bool target_matches(std::string_view directive, std::string_view target) {
  return target.size() >= directive.size() && target.compare(0, directive.size(), directive) == 0;
}

}  // namespace

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter filter;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view part =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // Without a further comma, start moves past the end and the loop stops after this part. Empty
    // parts, as in "info,,net=warn", are skipped and not refused.
    start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    part = unicode::trim(part);
    if (part.empty()) continue;

    Directive directive;
    std::string_view target = part;
    size_t eq = part.rfind('=');
    size_t bracket = part.find('[');
    // An equals sign inside brackets belongs to the span, not to a level. In "app[s{id=7}]=debug"
    // the last one follows the closing bracket and sets the level; in "app[s{id=7}]" it does not,
    // so the part counts as having no level.
    if (eq != std::string_view::npos && (bracket == std::string_view::npos || eq > part.rfind(']'))) {
      auto level = parse_level(part.substr(eq + 1));
      if (!level) return std::nullopt;
      directive.level = *level;
      target = part.substr(0, eq);
    } else if (auto level = parse_level(part)) {
      // The target stays empty, so a bare level is the default for whatever no longer directive
      // matches.
      directive.level = *level;
      filter.directives_.push_back(directive);
      continue;
    } else {
      // A bare target lets everything through, up to trace.
      directive.level = 5;
    }
    if (bracket != std::string_view::npos && bracket < target.size()) {
      if (target.back() != ']') return std::nullopt;
      directive.span_only = true;
      target = target.substr(0, bracket);
      // A span directive may leave out its target, as in "[s]=debug"; a plain "=debug" is refused
      // below.
      if (!target.empty() && !valid_target(target)) return std::nullopt;
    } else if (!valid_target(target)) {
      return std::nullopt;
    }
    directive.target = std::string(target);
    filter.directives_.push_back(std::move(directive));
  }
  // Later directives for the same target override earlier ones.
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return filter;
}

LogFilter LogFilter::info() {
  LogFilter filter;
  filter.directives_.push_back(Directive{"", false, 3});
  return filter;
}

// For "info,net=debug,net=warn" the sorted order is net=debug, net=warn, then the bare info.
// Target "net::ws" passes the first, settles on the second and stops at the third, so its limit is
// 2 and an info line is dropped.
bool LogFilter::enabled(log::Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (d.span_only) continue;
    if (!target_matches(d.target, target)) continue;
    if (best != nullptr && best->target.size() > d.target.size()) break;
    best = &d;  // among equal lengths the last one given wins
  }
  // No match means off: "net=debug" alone silences every target that does not begin with "net".
  if (best == nullptr) return false;
  // Relies on log::Level being numbered as in parse_level, from 1 for error to 5 for trace.
  return static_cast<int>(level) <= best->level;
}

std::string filter_text_from(std::optional<std::string> raw) {
  if (!raw) return "info";
  std::string_view trimmed = unicode::trim(*raw);
  if (trimmed.empty()) return "info";
  return std::string(trimmed);
}

}  // namespace atb::logging
