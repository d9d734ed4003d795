/*
 * Formats one log record into one finished line, newline included. Message and field values pass
 * through a shared escaping step that works character by character, while the time, level and
 * punctuation are written directly. Values are also quoted where a reader could not otherwise tell
 * where they end. Nothing here keeps state, so threads can format at the same time.
 */
#include "broker/logging/log_line.hpp"

#include <fmt/format.h>
#include <ctime>
#include <optional>

#include "common/control_chars.hpp"
#include "common/unicode.hpp"

namespace atb::logging {

namespace {

// Names are padded to five characters so that the targets after them line up.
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

// One character of outside text at `pos` (advanced past it): a control
// (C0, DEL, C1) or a byte that is no part of well-formed UTF-8 comes back
// escaped, anything else as none.
std::optional<std::string> escaped_unit(std::string_view text, size_t& pos) {
  const size_t start = pos;
  const char32_t c = unicode::next_char(text, pos);
  const auto first = static_cast<unsigned char>(text[start]);
  // A well-formed character outside ASCII takes at least two bytes, so a single byte of 0x80 or
  // more is malformed. The byte 0xff comes back as \x{ff}.
  if (pos - start == 1 && first >= 0x80) return fmt::format("\\x{{{:x}}}", static_cast<unsigned>(first));
  switch (c) {
    case '\n':
      return std::string("\\n");
    case '\r':
      return std::string("\\r");
    case '\t':
      return std::string("\\t");
    default:
      break;
  }
  if (text::is_control_char(c)) return fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
  return std::nullopt;
}

bool needs_escape(std::string_view text) {
  for (size_t pos = 0; pos < text.size();)
    if (escaped_unit(text, pos)) return true;
  return false;
}

// A message text may carry names and texts from outside: its controls are
// escaped so that the line cannot drive the terminal it is shown on.
void append_message(std::string& out, std::string_view message) {
  // A message with nothing to escape is copied whole; only the others are rebuilt piece by piece.
  if (!needs_escape(message)) {
    out += message;
    return;
  }
  for (size_t pos = 0; pos < message.size();) {
    const size_t start = pos;
    if (auto escaped = escaped_unit(message, pos))
      out += *escaped;
    else
      out.append(message.substr(start, pos - start));
  }
}

// An empty value is quoted so that it shows as name="" and not as a name with nothing after it. A
// backslash alone does not call for quotes.
bool needs_quotes(std::string_view value) {
  if (value.empty()) return true;
  for (char c : value)
    if (c == ' ' || c == '"' || c == '=') return true;
  return needs_escape(value);
}

// Backslashes are doubled only inside quotes: a\b stays as it is, while the value a b\c becomes "a
// b\\c". Escapes made by escaped_unit are added as they are, so their own backslash is not
// doubled.
void append_value(std::string& out, std::string_view value) {
  if (!needs_quotes(value)) {
    out += value;
    return;
  }
  out += '"';
  for (size_t pos = 0; pos < value.size();) {
    const size_t start = pos;
    if (auto escaped = escaped_unit(value, pos)) {
      out += *escaped;
      continue;
    }
    // No escape was needed, so this byte is either a whole ASCII character or the start of a
    // longer one. The first byte of a longer one can never equal a quote or a backslash.
    const char c = value[start];
    if (c == '"')
      out += "\\\"";
    else if (c == '\\')
      out += "\\\\";
    else
      out.append(value.substr(start, pos - start));
  }
  out += '"';
}

}  // namespace

std::string format_log_line(std::chrono::system_clock::time_point when, log::Level level,
                            std::string_view target, std::string_view message,
                            std::span<const log::Field> fields, bool ansi) {
  auto since_epoch = when.time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  // Only the part beyond whole seconds is left: 1.5 s after the epoch gives 500000, printed as
  // ":01.500000Z".
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch - secs).count();
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  // The reentrant form fills a local struct, which matters because lines are formatted on the
  // threads that log them.
  gmtime_r(&t, &tm);
  std::string stamp = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  std::string out;
  out.reserve(96 + message.size());
  // Without colour both are empty strings, so the same appends below yield plain text.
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
  append_message(out, message);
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
  // Newlines inside the message or a value were escaped above, so they do not split the record.
  out += '\n';
  return out;
}

}  // namespace atb::logging
