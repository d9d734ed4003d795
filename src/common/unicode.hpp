#pragma once
// Unicode helpers over UTF-8 text: white space, letter and number classes,
// full lower-casing. Beyond ASCII and white space, from ICU (loaded when needed).

#include <optional>
#include <string>
#include <string_view>

namespace atb::unicode {

bool has_white_space_property(char32_t c);  // Unicode's White_Space, for any code point
// The White_Space property, ASCII answered inline.
inline bool is_whitespace(char32_t c) {
  if (c < 0x80) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  return has_white_space_property(c);
}
bool is_alphabetic(char32_t c);  // the Alphabetic property
bool is_numeric(char32_t c);     // general categories Nd, Nl, No
inline bool is_alphanumeric(char32_t c) {
  return is_alphabetic(c) || is_numeric(c);
}

bool is_valid_utf8(std::string_view text);

// Number of bytes from the start of `text` before its first non-ASCII byte.
size_t ascii_prefix_length(std::string_view text);

// Bytes the character at `pos` takes: its length when it is a well-formed
// sequence, else 1 (an invalid byte is a character of its own).
size_t char_length_at(std::string_view text, size_t pos);

// next_char for a position that may hold a multi-byte sequence.
char32_t next_multibyte_char(std::string_view text, size_t& pos);

// Decodes one scalar value at `pos` and advances it. Invalid bytes decode as
// U+FFFD one byte at a time.
inline char32_t next_char(std::string_view text, size_t& pos) {
  auto c = static_cast<unsigned char>(text[pos]);
  if (c < 0x80) {
    ++pos;
    return c;
  }
  return next_multibyte_char(text, pos);
}
void append_utf8(std::string& out, char32_t c);

// Unicode white space removed at both ends.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
// Empty or only white space.
bool is_blank(std::string_view text);

// Decodes `bytes` with U+FFFD for each maximal ill-formed part. With
// `keep_incomplete_tail`, an unfinished but so far well-formed sequence at the
// end is left undecoded and its length returned in `tail_len`.
std::string decode_utf8_lossy(std::string_view bytes, bool keep_incomplete_tail = false,
                              size_t* tail_len = nullptr);

// Full Unicode lower-casing (one character may become several).
std::string to_lower(std::string_view text);
// ASCII letters only.
std::string to_ascii_lower(std::string_view text);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

// Number of Unicode scalar values.
size_t char_count(std::string_view text);

// The longest prefix of at most `max_bytes` bytes that ends on a character
// boundary; and the same for a suffix.
std::string_view truncate_at_char_boundary(std::string_view text, size_t max_bytes);
std::string_view tail_at_char_boundary(std::string_view text, size_t max_bytes);

}  // namespace atb::unicode
