#include "broker/util/ansi_strip.hpp"

#include <cstdint>
#include <cstring>

#include "common/unicode.hpp"

namespace atb {

namespace {

// One escape sequence must not be able to make us allocate without bound.
constexpr uint64_t kMaxCursorForwardBlanks = 1024;
// Parameters longer than this are not read as a count.
constexpr size_t kMaxCountParamBytes = 64;

constexpr unsigned char kEsc = 0x1B;
constexpr unsigned char kBel = 0x07;

// The scanner works on bytes: ESC, BEL and every byte that ends or selects a
// sequence are ASCII, and no ASCII byte is ever part of a multi-byte
// character, so only a character set designation needs to know where a
// character ends.

uint64_t cursor_forward_count(std::string_view params) {
  std::string_view digits = params;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return 1;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 1;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return 1;
    n = n * 10 + d;
  }
  return n;
}

unsigned char byte_at(std::string_view text, size_t i) {
  return static_cast<unsigned char>(text[i]);
}

// A control sequence whose parameters start at `i`; returns where text resumes.
size_t skip_csi(std::string_view text, size_t i, std::string& out) {
  const size_t start = i;
  bool ascii = true;
  for (; i < text.size(); ++i) {
    unsigned char b = byte_at(text, i);
    // Any byte from 0x40 to 0x7E ends a control sequence.
    if (b >= 0x40 && b <= 0x7E) {
      if (b == 'C') {
        std::string_view params = text.substr(start, i - start);
        // Non-ASCII or overlong parameters are unreadable: one blank.
        uint64_t n = ascii && params.size() <= kMaxCountParamBytes ? cursor_forward_count(params) : 1;
        if (n > kMaxCursorForwardBlanks) n = kMaxCursorForwardBlanks;
        out.append(static_cast<size_t>(n), ' ');
      }
      return i + 1;
    }
    if (b >= 0x80) ascii = false;
  }
  return text.size();
}

// An operating system command whose body starts at `i`: it ends at BEL or at
// ESC followed by a backslash or BEL; returns where text resumes.
size_t skip_osc(std::string_view text, size_t i) {
  while (i < text.size()) {
    unsigned char b = byte_at(text, i++);
    if (b == kBel) return i;
    if (b != kEsc) continue;
    while (i < text.size() && byte_at(text, i) == kEsc) ++i;
    if (i >= text.size()) break;
    unsigned char after = byte_at(text, i++);
    if (after == '\\' || after == kBel) return i;
  }
  return text.size();
}

// What follows an ESC at `i`; returns where text resumes.
size_t skip_escape(std::string_view text, size_t i, std::string& out) {
  // Of several ESCs in a row only the last starts the sequence.
  while (i < text.size() && byte_at(text, i) == kEsc) ++i;
  if (i >= text.size()) return i;
  unsigned char b = byte_at(text, i);
  switch (b) {
    case '(':
    case ')':
    case '*':
    case '+':
      // A character set designation: the next character names the set.
      ++i;
      return i < text.size() ? i + unicode::char_length_at(text, i) : i;
    case '[':
      return skip_csi(text, i + 1, out);
    case ']':
      return skip_osc(text, i + 1);
    default:
      if (b >= 0x30 && b <= 0x7E) return i + 1;  // a two-character sequence
      // Not a sequence: the ESC goes, the byte stays.
      out.push_back(static_cast<char>(b));
      return i + 1;
  }
}

}  // namespace

std::string strip_ansi_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // Plain text up to the next ESC goes across in one piece.
    const void* esc = std::memchr(text.data() + i, kEsc, text.size() - i);
    if (esc == nullptr) {
      out.append(text.substr(i));
      break;
    }
    size_t at = static_cast<size_t>(static_cast<const char*>(esc) - text.data());
    out.append(text.substr(i, at - i));
    i = skip_escape(text, at + 1, out);
  }
  return out;
}

}  // namespace atb
