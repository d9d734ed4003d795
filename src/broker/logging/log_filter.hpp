#pragma once
// The directive filter: comma-separated directives, each a bare level, a bare
// target (everything from it on), or target=level. The longest matching
// target wins; a filter text with one bad directive is refused as a whole.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.hpp"

namespace atb::logging {

// 0 means off; otherwise the most verbose level let through.
using LevelFilter = int;

class LogFilter {
 public:
  static std::optional<LogFilter> parse(std::string_view text);
  static LogFilter info();

  bool enabled(log::Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;      // empty: every target
    bool span_only = false;  // span directives never match: this program has no spans
    LevelFilter level = 0;
  };
  std::vector<Directive> directives_;  // sorted, most specific first
};

// The filter text from the raw variable value: trimmed, "info" when absent or blank.
std::string filter_text_from(std::optional<std::string> raw);

}  // namespace atb::logging
