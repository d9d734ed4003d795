#include "common/control_chars.hpp"

#include <fmt/format.h>

#include "common/unicode.hpp"

namespace atb::text {

namespace {

// One character at `pos` (advanced past it). A lone byte 0x80-0x9F that is no
// part of a well-formed sequence counts as a control too: some terminals
// read it as C1 whatever the encoding.
struct Unit {
  char32_t c;
  bool control;
  bool raw_byte;
};

Unit next_unit(std::string_view text, size_t& pos) {
  size_t start = pos;
  char32_t c = unicode::next_char(text, pos);
  auto first = static_cast<unsigned char>(text[start]);
  if (pos - start == 1 && first >= 0x80) {
    bool c1 = first <= 0x9F;
    return {first, c1, true};
  }
  return {c, is_control_char(c), false};
}

}  // namespace

bool is_control_char(char32_t c) {
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F);
}

bool has_control_chars(std::string_view text) {
  for (size_t pos = 0; pos < text.size();)
    if (next_unit(text, pos).control) return true;
  return false;
}

std::string remove_control_chars(std::string_view text, std::string_view keep) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    size_t start = pos;
    Unit u = next_unit(text, pos);
    if (u.control && (u.c >= 0x80 || keep.find(static_cast<char>(u.c)) == std::string_view::npos)) continue;
    out.append(text.substr(start, pos - start));
  }
  return out;
}

std::string escape_control_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    size_t start = pos;
    Unit u = next_unit(text, pos);
    if (u.c == '\\') {
      out += "\\\\";
    } else if (u.control && !u.raw_byte && u.c >= 0x80) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(u.c));
    } else if (u.control || u.raw_byte) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(u.c));
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

}  // namespace atb::text
