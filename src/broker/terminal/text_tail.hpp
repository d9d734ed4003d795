#pragma once
// Byte-bounded views of UTF-8 text that never split a character.

#include <string.h>  // memmem

#include <cstring>

#include <string>
#include <string_view>
#include <vector>

namespace atb::terminal {

inline bool is_utf8_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The text from `n` bytes before its end, the start moved back to the
// beginning of a character (so up to 3 bytes more); the whole text when shorter.
inline std::string_view tail_from_char_start(std::string_view text, size_t n) {
  if (text.size() <= n) return text;
  size_t start = text.size() - n;
  while (start > 0 && is_utf8_continuation(text[start])) --start;
  return text.substr(start);
}

// `offset` moved back to the beginning of the character it falls in.
inline size_t floor_char_boundary(std::string_view text, size_t offset) {
  if (offset >= text.size()) return text.size();
  while (offset > 0 && is_utf8_continuation(text[offset])) --offset;
  return offset;
}

// Lines split at line feeds, a carriage return before a line feed dropped.
inline std::vector<std::string_view> split_text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Most needles start with a byte that output holds rarely (an escape, a
// slash, the lead byte of a symbol): memchr finds its places many times faster
// than memmem walks the text. Once the byte turns out to be common, glibc's
// memmem, linear in time for any needle, takes the rest, where find() would
// retry at every place of the first byte.
inline constexpr int kContainsFirstByteTries = 32;
inline bool contains(std::string_view text, std::string_view needle) {
  if (needle.empty()) return true;
  if (needle.size() > text.size()) return false;
  const size_t starts = text.size() - needle.size() + 1;  // places a match can begin
  size_t at = 0;
  for (int tries = 0; tries < kContainsFirstByteTries; ++tries) {
    const void* hit = std::memchr(text.data() + at, needle.front(), starts - at);
    if (hit == nullptr) return false;
    at = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
    if (std::memcmp(text.data() + at + 1, needle.data() + 1, needle.size() - 1) == 0) return true;
    if (++at == starts) return false;
  }
  return ::memmem(text.data() + at, text.size() - at, needle.data(), needle.size()) != nullptr;
}

}  // namespace atb::terminal
