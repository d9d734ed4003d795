/*
 * Builds a quoted, escaped form of a text one code point at a time. Quotes, backslashes and common
 * controls get short escapes; the remaining characters are sorted by their Unicode category into
 * those copied as they are and those written as hexadecimal escapes.
 */
#include "broker/types/debug_text.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "common/unicode.hpp"

namespace atb::types {
namespace {

bool is_printable(char32_t c) {
  if (c == U' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  size_t pos = 0;
  while (pos < text.size()) {
    // next_char also advances pos, which is what moves the loop forward.
    char32_t c = unicode::next_char(text, pos);
    switch (c) {
      case U'"':
        out += "\\\"";
        // Inside the switch, continue goes to the next character of the while loop, skipping the
        // general case below.
        continue;
      case U'\\':
        out += "\\\\";
        continue;
      case U'\t':
        out += "\\t";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (!is_printable(c) || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
    } else {
      unicode::append_utf8(out, c);
    }
  }
  out += '"';
  return out;
}

}  // namespace atb::types
