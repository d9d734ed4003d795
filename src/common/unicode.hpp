#pragma once
// Unicode helpers over UTF-8 text: white space, letter and number classes,
// full lower-casing. The character properties come from ICU.

#include <optional>
#include <string>
#include <string_view>

namespace atb::unicode {

bool is_whitespace(char32_t c);  // the White_Space property
bool is_alphabetic(char32_t c);  // the Alphabetic property
bool is_numeric(char32_t c);     // general categories Nd, Nl, No
inline bool is_alphanumeric(char32_t c) {
  return is_alphabetic(c) || is_numeric(c);
}

bool is_valid_utf8(std::string_view text);

// Decodes one scalar value at `pos` and advances it. Invalid bytes decode as
// U+FFFD one byte at a time.
char32_t next_char(std::string_view text, size_t& pos);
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
