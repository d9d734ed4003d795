#include "broker/logging/log_line.hpp"

#include <fmt/format.h>
#include <ctime>

namespace atb::logging {

namespace {

std::string_view level_name(log::Level level) {
  switch (level) {
    case log::Level::Error:
      return "ERROR";
    case log::Level::Warn:
      return " WARN";
    case log::Level::Info:
      return " INFO";
    case log::Level::Debug:
      return "DEBUG";
    case log::Level::Trace:
      return "TRACE";
  }
  return " INFO";
}

std::string_view level_colour(log::Level level) {
  switch (level) {
    case log::Level::Error:
      return "\x1b[31m";
    case log::Level::Warn:
      return "\x1b[33m";
    case log::Level::Info:
      return "\x1b[32m";
    case log::Level::Debug:
      return "\x1b[34m";
    case log::Level::Trace:
      return "\x1b[35m";
  }
  return "";
}

bool needs_quotes(std::string_view value) {
  if (value.empty()) return true;
  for (char c : value)
    if (c == ' ' || c == '"' || c == '=' || static_cast<unsigned char>(c) < 0x20) return true;
  return false;
}

void append_value(std::string& out, std::string_view value) {
  if (!needs_quotes(value)) {
    out += value;
    return;
  }
  out += '"';
  for (char c : value) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20)
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        else
          out += c;
    }
  }
  out += '"';
}

}  // namespace

std::string format_log_line(std::chrono::system_clock::time_point when, log::Level level,
                            std::string_view target, std::string_view message,
                            std::initializer_list<log::Field> fields, bool ansi) {
  auto since_epoch = when.time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch - secs).count();
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string stamp = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  std::string out;
  out.reserve(96 + message.size());
  const char* dim = ansi ? "\x1b[2m" : "";
  const char* reset = ansi ? "\x1b[0m" : "";
  out += dim;
  out += stamp;
  out += reset;
  out += ' ';
  if (ansi) out += level_colour(level);
  out += level_name(level);
  out += reset;
  out += ' ';
  out += dim;
  out += target;
  out += ':';
  out += reset;
  out += ' ';
  out += message;
  for (const auto& f : fields) {
    out += ' ';
    if (ansi) out += "\x1b[3m";
    out += f.name;
    out += reset;
    out += dim;
    out += '=';
    out += reset;
    append_value(out, f.value);
  }
  out += '\n';
  return out;
}

}  // namespace atb::logging
