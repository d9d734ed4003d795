#pragma once
// Points in time held in UTC, and reading them from RFC 3339 text.

#include <chrono>
#include <string>
#include <string_view>
#include <variant>

namespace atb::types {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

struct TimeParseError {
  std::string message;
};

// An RFC 3339 date and time with any offset ("Z", "z" or "+hh:mm"); a
// lower-case "t" or a single space may stand in place of the "T", and the
// fraction may have any number of digits (nanoseconds are kept). On failure
// the message is one of: "input contains invalid characters", "premature end
// of input", "trailing input", "input is out of range".
std::variant<UtcTime, TimeParseError> parse_rfc3339(std::string_view text);

UtcTime utc_now();

// "YYYY-MM-DDTHH:MM:SS.fffffffffZ" trimmed of trailing fraction zeros.
std::string format_rfc3339_utc(UtcTime time);

}  // namespace atb::types
