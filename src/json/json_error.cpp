/*
 * Holds the wording of JSON errors in one place, so that the text reader and the record codecs
 * report alike. The msg builders only format and return strings; the caller attaches them to an
 * error, and to_string adds the position at the end. is_syntax_message works the other way,
 * sorting a finished message by its text.
 */
#include "json/json_error.hpp"

#include <fmt/format.h>

namespace atb::json {

std::string JsonError::to_string() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

bool is_syntax_message(std::string_view message) {
  // The comparison is with the whole text, so these entries must stay identical to the literals
  // the text reader passes to its fail functions. A message that already carries its position does
  // not match.
  static constexpr std::string_view kSyntax[] = {
      "EOF while parsing a list",
      "EOF while parsing an object",
      "EOF while parsing a string",
      "EOF while parsing a value",
      "expected `:`",
      "expected `,` or `]`",
      "expected `,` or `}`",
      "expected ident",
      "expected value",
      "invalid escape",
      "invalid number",
      "number out of range",
      "invalid unicode code point",
      "control character (\\u0000-\\u001F) found while parsing a string",
      "key must be a string",
      "lone leading surrogate in hex escape",
      "unexpected end of hex escape",
      "trailing comma",
      "trailing characters",
      "recursion limit exceeded",
  };
  for (std::string_view s : kSyntax) {
    if (s == message) return true;
  }
  return false;
}

namespace msg {

// The pieces are joined without separators, so any blank belongs to a piece: "struct " and
// "Cursor" give "invalid type: map, expected struct Cursor". Empty pieces add nothing.
std::string invalid_type(std::string_view found, const Expect& expected) {
  return fmt::format("invalid type: {}, expected {}{}{}", found, expected.a, expected.b, expected.c);
}

std::string invalid_value(std::string_view found, const Expect& expected) {
  return fmt::format("invalid value: {}, expected {}{}{}", found, expected.a, expected.b, expected.c);
}

// For a record in array form, n is the index of the first field without an element, which equals
// the number of elements read.
std::string invalid_length(std::size_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}

std::string missing_field(std::string_view key) {
  return fmt::format("missing field `{}`", key);
}

std::string duplicate_field(std::string_view key) {
  return fmt::format("duplicate field `{}`", key);
}

// Names appear in the order given, so for an enumeration the message follows its declaration. An
// empty list ends the sentence without the word "expected".
std::string unknown_variant(std::string_view text, std::span<const std::string_view> names) {
  std::string out = fmt::format("unknown variant `{}`, ", text);
  if (names.empty()) return out + "there are no variants";
  out += "expected ";
  if (names.size() == 1) return out + fmt::format("`{}`", names[0]);
  if (names.size() == 2) return out + fmt::format("`{}` or `{}`", names[0], names[1]);
  out += "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

// Serves as the expected part of invalid_length, as in "invalid length 1, expected struct Cursor
// with 2 elements".
std::string struct_with_elements(std::string_view name, std::size_t n) {
  return fmt::format("struct {} with {} element{}", name, n, n == 1 ? "" : "s");
}

// Zero takes the plural, "0 elements in sequence".
std::string elements_in_sequence(std::size_t n) {
  return fmt::format("{} element{} in sequence", n, n == 1 ? "" : "s");
}

std::string no_untagged_variant(std::string_view type_name) {
  return fmt::format("data did not match any variant of untagged enum {}", type_name);
}

}  // namespace msg
}  // namespace atb::json
