/*
 * Finds the last "context N% left" notice in agent output and returns its number. A cheap byte
 * scan for "context" runs first, so chunks without the word are never decoded. Text that passes is
 * decoded to code points, and an anchored matcher is tried at each "c" or "C"; a later match
 * replaces an earlier one. No state is kept between calls, so a notice split over two calls is not
 * found.
 */
#include "broker/pty_worker/context_left.hpp"

#include <unicode/uchar.h>

#include <cstring>
#include <vector>

#include "common/unicode.hpp"

namespace atb::pty_worker {
namespace {

// Decides the word boundaries on both sides of a notice: "subcontext 5% left" and "context 5%
// leftover" are both refused, and so is an underscore there, as connector punctuation.
bool is_word_char(char32_t c) {
  auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) || u_hasBinaryProperty(cp, UCHAR_JOIN_CONTROL)) return true;
  switch (u_charType(cp)) {
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

bool is_decimal_digit(char32_t c) {
  return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

char32_t ascii_lower(char32_t c) {
  return (c >= U'A' && c <= U'Z') ? c + 32 : c;
}

// Matches `word` (lower-case ASCII) case-insensitively at `k`; advances `k`.
bool match_word(const std::vector<char32_t>& cs, size_t& k, std::u32string_view word) {
  // Needs k <= cs.size(), as the subtraction is unsigned and would wrap.
  if (cs.size() - k < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (ascii_lower(cs[k + i]) != word[i]) return false;
  }
  k += word.size();
  return true;
}

// False when no blank stood at k, which makes at least one blank mandatory at both places it is
// used.
bool skip_blanks(const std::vector<char32_t>& cs, size_t& k) {
  size_t start = k;
  while (k < cs.size() && unicode::is_whitespace(cs[k])) ++k;
  return k > start;
}

struct Match {
  size_t end = 0;
  // Empty when the notice matched but its digits are not ASCII.
  std::optional<uint8_t> value;
};

// Matches one whole notice starting exactly at k. For "Context 42% left" at 0 it returns end 16
// and value 42.
std::optional<Match> match_at(const std::vector<char32_t>& cs, size_t k) {
  if (k > 0 && is_word_char(cs[k - 1])) return std::nullopt;
  if (!match_word(cs, k, U"context")) return std::nullopt;
  if (!skip_blanks(cs, k)) return std::nullopt;
  size_t digits_start = k;
  while (k < cs.size() && is_decimal_digit(cs[k])) ++k;
  size_t digits = k - digits_start;
  // At most three digits, so the sum below stays under 1000 and cannot overflow.
  if (digits < 1 || digits > 3) return std::nullopt;
  if (k >= cs.size() || cs[k] != U'%') return std::nullopt;
  ++k;
  if (!skip_blanks(cs, k)) return std::nullopt;
  if (!match_word(cs, k, U"left")) return std::nullopt;
  if (k < cs.size() && is_word_char(cs[k])) return std::nullopt;
  Match m;
  m.end = k;
  unsigned value = 0;
  for (size_t i = digits_start; i < digits_start + digits; ++i) {
    if (cs[i] < U'0' || cs[i] > U'9') return m;  // a Unicode digit the number reader refuses
    value = value * 10 + static_cast<unsigned>(cs[i] - U'0');
  }
  // Capped before the cast: 300 would otherwise wrap to 44 in eight bits.
  m.value = static_cast<uint8_t>(value > 100 ? 100 : value);
  return m;
}

// "context" in any ASCII case somewhere in the bytes; the notice cannot match
// without it. Every chunk of output is asked: its first letter is found by
// memchr, once for each case, instead of a look at every byte.
bool mentions_context(std::string_view text) {
  constexpr std::string_view kWord = "context";
  if (text.size() < kWord.size()) return false;
  // At least 1, thanks to the size check above; a hit below this bound leaves room for the whole
  // word.
  const size_t starts = text.size() - kWord.size() + 1;  // places the word can begin
  for (char first : {'c', 'C'}) {
    for (size_t i = 0; i < starts; ++i) {
      const void* hit = std::memchr(text.data() + i, first, starts - i);
      if (hit == nullptr) break;
      // Jumps to the hit; if the rest of the word differs, the loop's ++i resumes just after it.
      i = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
      size_t k = 1;
      while (k < kWord.size() &&
             ascii_lower(static_cast<unsigned char>(text[i + k])) == static_cast<char32_t>(kWord[k]))
        ++k;
      if (k == kWord.size()) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<uint8_t> read_context_left_percent(std::string_view text) {
  if (!mentions_context(text)) return std::nullopt;
  std::vector<char32_t> cs;
  cs.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) cs.push_back(unicode::next_char(text, pos));
  std::optional<Match> last;
  for (size_t k = 0; k < cs.size();) {
    if (ascii_lower(cs[k]) == U'c') {
      if (auto m = match_at(cs, k)) {
        k = m->end;
        last = m;
        continue;
      }
    }
    ++k;
  }
  // A last notice without a value gives nothing, even if an earlier one had a number.
  return last ? last->value : std::nullopt;
}

}  // namespace atb::pty_worker
