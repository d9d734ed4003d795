/*
 * Formats timestamps and writes event lines to standard error. emit_event stamps the current time
 * with the "+00:00" form, has event_line_text build the JSON, then adds the line feed and writes
 * the result under the stream's lock.
 */
#include "broker/protocol/event_line.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <ctime>

namespace atb::protocol {

namespace {

// Date, time and the shortest exact fraction (none, 3, 6 or 9 digits).
std::string rfc3339_without_offset(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto since = time.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs).count();
  // The cast to seconds truncates toward zero, so a time before 1970 leaves a negative remainder.
  // For -0.25 s, secs is 0 and nanos is -250000000; borrowing gives secs -1 and nanos 750000000,
  // printed as 23:59:59.750.
  if (nanos < 0) {  // before the epoch: borrow a second
    nanos += 1'000'000'000;
    secs -= seconds(1);
  }
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    // Tries the coarsest unit first: 120000000 gives ".120" and 1500000 gives ".001500".
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  return out;
}

}  // namespace

std::string format_rfc3339_utc(std::chrono::system_clock::time_point time) {
  return rfc3339_without_offset(time) + "+00:00";
}

std::string format_rfc3339_utc_z(std::chrono::system_clock::time_point time) {
  return rfc3339_without_offset(time) + "Z";
}

std::string event_line_text(std::string_view type, const nlohmann::json& payload, std::string_view ts) {
  nlohmann::json line = nlohmann::json::object();
  line["payload"] = payload;
  line["ts"] = std::string(ts);
  line["type"] = std::string(type);
  // Indent -1 keeps the object on one line, and replace swaps invalid UTF-8 for U+FFFD where the
  // default handler would throw.
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void emit_event(const EventEmitter& emitter, std::string_view type, nlohmann::json payload) {
  if (!emitter.enabled) return;
  std::string text = event_line_text(type, payload, format_rfc3339_utc(std::chrono::system_clock::now()));
  text += '\n';
  // One locked write, so the line never mixes with another writer's.
  flockfile(stderr);
  (void)fwrite(text.data(), 1, text.size(), stderr);
  funlockfile(stderr);
}

}  // namespace atb::protocol
