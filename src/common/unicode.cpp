/*
 * Decodes, checks, trims, cuts and lower-cases UTF-8 held in byte strings. ASCII is handled
 * without ICU, often eight bytes at a time; letter and number classes and lower-casing beyond it
 * go through a table of ICU functions that is filled on first need and shared by all threads.
 * There are two decoders: one steps over invalid input a byte at a time and serves trimming and
 * counting, the other groups the bytes of a broken sequence and serves lossy decoding.
 */
#include "common/unicode.hpp"

#include <dlfcn.h>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/uvernum.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

#include "common/log.hpp"

namespace atb::unicode {

namespace {

// ICU is loaded by the first character or text beyond ASCII that needs it, so
// that a process whose text never does (a quiet wrap session) does not map it
// and its data: about 0.8 MiB resident. Programs that call ICU themselves
// link it; the others do not (`--as-needed`).
#define ATB_ICU_SYMBOL_TEXT(name) #name
// ICU's names carry its version (u_charType is u_charType_72).
#define ATB_ICU_SYMBOL(name) ATB_ICU_SYMBOL_TEXT(name)

// Either all five pointers are set or all are null, since load_icu returns an empty table when one
// is missing. Testing one pointer is therefore enough before using several, as to_lower does.
struct IcuCalls {
  decltype(&u_hasBinaryProperty) has_binary_property = nullptr;
  decltype(&u_charType) char_type = nullptr;
  decltype(&u_strFromUTF8WithSub) from_utf8 = nullptr;
  decltype(&u_strToLower) to_lower = nullptr;
  decltype(&u_strToUTF8) to_utf8 = nullptr;
};

template <class Fn>
void find_call(void* library, const char* name, Fn& out, bool& all_found) {
  // `all_found` is only ever cleared here, so one missing name is still known after later lookups
  // succeed.
  out = reinterpret_cast<Fn>(::dlsym(library, name));
  if (!out) all_found = false;
}

// Without ICU, characters beyond ASCII count as neither letters nor digits
// and keep their case; the error says why.
IcuCalls load_icu() {
  // The version comes from the ICU headers compiled against. It has to match the library's,
  // because the function names looked up below carry the same version.
  constexpr const char* kLibrary = "libicuuc.so." U_ICU_VERSION_SHORT;
  void* library = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* why = ::dlerror();
    log::error("trellan_broker::unicode", "icu unavailable",
               {log::field("library", kLibrary), log::field("error", why ? why : "not loaded")});
    return {};
  }
  IcuCalls calls;
  bool all_found = true;
  find_call(library, ATB_ICU_SYMBOL(u_hasBinaryProperty), calls.has_binary_property, all_found);
  find_call(library, ATB_ICU_SYMBOL(u_charType), calls.char_type, all_found);
  find_call(library, ATB_ICU_SYMBOL(u_strFromUTF8WithSub), calls.from_utf8, all_found);
  find_call(library, ATB_ICU_SYMBOL(u_strToLower), calls.to_lower, all_found);
  find_call(library, ATB_ICU_SYMBOL(u_strToUTF8), calls.to_utf8, all_found);
  if (!all_found) {
    log::error("trellan_broker::unicode", "icu unavailable",
               {log::field("library", kLibrary), log::field("error", "a function is missing")});
    return {};
  }
  return calls;
}

// Loaded once, by whichever thread asks first; read-only after.
const IcuCalls& icu() {
  // The language runs this initializer once, with other threads waiting for it. A failed load is
  // kept too, so it is logged once and not tried again.
  static const IcuCalls calls = load_icu();
  return calls;
}

}  // namespace

bool has_white_space_property(char32_t c) {
  // Unicode's White_Space list (unchanged since Unicode 6.3; the tests hold it
  // to ICU's for every code point).
  constexpr char32_t kSingles[] = {0x09, 0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                   0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  if (c >= 0x2000 && c <= 0x200A) return true;
  return std::find(std::begin(kSingles), std::end(kSingles), c) != std::end(kSingles);
}
bool is_alphabetic(char32_t c) {
  // Setting bit 0x20 folds upper case onto lower: 'Q' (0x51) becomes 'q' (0x71). The neighbours
  // stay outside the range: '@' becomes 0x60, just below 'a', and '[' becomes 0x7B, just above
  // 'z'.
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  const auto& calls = icu();
  return calls.has_binary_property && calls.has_binary_property(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}
bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  const auto& calls = icu();
  if (!calls.char_type) return false;
  auto type = calls.char_type(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

namespace {

// Returns the length of the valid multi-byte sequence at pos, or 0.
size_t valid_sequence_length(std::string_view s, size_t pos, char32_t* out) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(pos);
  size_t len;
  char32_t cp;
  // 0xC0 and 0xC1 could only begin overlong forms, and lead bytes above 0xF4 only values past
  // U+10FFFF, so neither is accepted as a first byte.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    len = 2;
    cp = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    len = 3;
    cp = c0 & 0x0F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    len = 4;
    cp = c0 & 0x07;
  } else {
    return 0;
  }
  // Written as a subtraction so that it cannot overflow; it needs `pos` to be inside the text.
  if (len > s.size() - pos) return 0;
  for (size_t i = 1; i < len; ++i) {
    unsigned char ci = b(pos + i);
    if ((ci & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (ci & 0x3F);
  }
  // The lead byte alone does not rule out every bad value. E0 80 80 decodes to 0, which fits in
  // one byte, and ED A0 80 decodes to the surrogate 0xD800; both are refused here.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  *out = cp;
  return len;
}

}  // namespace

size_t ascii_prefix_length(std::string_view text) {
  const char* p = text.data();
  const size_t n = text.size();
  size_t i = 0;
  // Eight bytes at a time: a set top bit in any of them ends the run.
  for (; i + 8 <= n; i += 8) {
    // memcpy reads the word without any alignment demand. The mask is the same for each byte, so
    // byte order does not matter; the loop below then finds the exact position within the word.
    uint64_t word;
    std::memcpy(&word, p + i, 8);
    if (word & 0x8080808080808080ULL) break;
  }
  while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
  return i;
}

size_t char_length_at(std::string_view text, size_t pos) {
  // `pos` must be less than the text's size; the byte is read without a check.
  if (static_cast<unsigned char>(text[pos]) < 0x80) return 1;
  char32_t cp;
  size_t n = valid_sequence_length(text, pos, &cp);
  return n == 0 ? 1 : n;
}

bool is_valid_utf8(std::string_view text) {
  size_t pos = 0;
  char32_t cp;
  while (pos < text.size()) {
    pos += ascii_prefix_length(text.substr(pos));
    if (pos >= text.size()) break;
    size_t n = valid_sequence_length(text, pos, &cp);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

char32_t next_multibyte_char(std::string_view text, size_t& pos) {
  auto c = static_cast<unsigned char>(text[pos]);
  if (c < 0x80) {
    ++pos;
    return c;
  }
  char32_t cp;
  size_t n = valid_sequence_length(text, pos, &cp);
  if (n == 0) {
    // Stepping one byte guarantees progress. The cut-off sequence E2 82 followed by 'x' thus gives
    // U+FFFD twice, where decode_utf8_lossy gives it once.
    ++pos;
    return 0xFFFD;
  }
  pos += n;
  return cp;
}

// `c` must be a scalar value, since it is encoded without a check. U+20AC takes the three-byte
// branch: 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C give E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string_view trim_start(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t next = pos;
    char32_t c = next_char(text, next);
    if (!is_whitespace(c)) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    auto last = static_cast<unsigned char>(text[end - 1]);
    if (last < 0x80) {
      if (!is_whitespace(last)) break;
      --end;
      continue;
    }
    // Steps back over continuation bytes to the likely lead byte, at most four bytes from the end.
    // For E3 80 80 it stops at E3, which decodes to U+3000 and ends exactly at `end`, so all three
    // bytes are dropped.
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    size_t p = start;
    char32_t c = next_char(text, p);
    // When decoding stops short of `end`, the last bytes are not one whole character, and an
    // invalid tail is kept.
    if (p != end || !is_whitespace(c)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) {
  // The result is a view into the caller's text, so it lives no longer than that text.
  return trim_end(trim_start(text));
}

bool is_blank(std::string_view text) {
  return trim_start(text).empty();
}

std::string to_lower(std::string_view text) {
  // ASCII lower-cases within ASCII, and no context rule reaches it.
  if (ascii_prefix_length(text) == text.size()) return to_ascii_lower(text);
  const auto& icu_calls = icu();
  if (!icu_calls.from_utf8) return to_ascii_lower(text);
  // UTF-16 never needs more units than UTF-8 has bytes: sequences of one to three bytes give one
  // unit, four bytes give two. The extra one leaves room for a terminator.
  std::vector<UChar> wide(text.size() + 1);
  int32_t wide_len = 0;
  UErrorCode status = U_ZERO_ERROR;
  icu_calls.from_utf8(wide.data(), static_cast<int32_t>(wide.size()), &wide_len, text.data(),
                      static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  // On an ICU failure the text is returned unchanged, not lower-cased in part.
  if (U_FAILURE(status)) return std::string(text);
  // Lower-casing can lengthen the text: U+0130 becomes 'i' and a combining dot, two units from
  // one.
  std::vector<UChar> lower(static_cast<size_t>(wide_len) * 3 + 1);
  status = U_ZERO_ERROR;
  int32_t lower_len = icu_calls.to_lower(lower.data(), static_cast<int32_t>(lower.size()), wide.data(),
                                         wide_len, "", &status);
  if (U_FAILURE(status)) return std::string(text);
  // A UTF-16 unit takes at most three bytes in UTF-8; a surrogate pair takes four for its two
  // units.
  std::string out(static_cast<size_t>(lower_len) * 3 + 1, '\0');
  int32_t out_len = 0;
  status = U_ZERO_ERROR;
  icu_calls.to_utf8(out.data(), static_cast<int32_t>(out.size()), &out_len, lower.data(), lower_len, &status);
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<size_t>(out_len));
  return out;
}

std::string to_ascii_lower(std::string_view text) {
  std::string out(text);
  char* p = out.data();
  const size_t n = out.size();
  size_t i = 0;
  // Eight bytes at a time: a byte gets 0x20 added when it is from 'A' to 'Z'.
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    // With the top bits cleared, the largest sum below is 0x7F + 0x3F = 0xBE, so no byte carries
    // into the next.
    uint64_t low7 = w & ~kHigh;
    uint64_t above_z = low7 + (0x7F - 'Z') * kOnes;   // top bit set when low7 > 'Z'
    uint64_t from_a = low7 + (0x80 - 'A') * kOnes;    // top bit set when low7 >= 'A'
    // For 'A' (0x41), from_a is 0x80 and above_z is 0x66, so the top bit survives; shifted right
    // by two it is 0x20, giving 'a'. For '[' (0x5B), above_z is 0x80 and cancels it. `~w` drops
    // bytes such as 0xC1, whose low seven bits look like 'A'.
    uint64_t upper = from_a & ~above_z & ~w & kHigh;  // ASCII bytes from 'A' to 'Z'
    w |= upper >> 2;
    std::memcpy(p + i, &w, 8);
  }
  for (; i < n; ++i)
    if (p[i] >= 'A' && p[i] <= 'Z') p[i] = static_cast<char>(p[i] - 'A' + 'a');
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  // Folding ASCII never changes a length, so different sizes settle the answer. Bytes beyond ASCII
  // must match exactly.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

size_t char_count(std::string_view text) {
  size_t count = 0, pos = 0;
  while (pos < text.size()) {
    size_t ascii = ascii_prefix_length(text.substr(pos));
    count += ascii;
    pos += ascii;
    if (pos >= text.size()) break;
    // Advances over one sequence, or over one invalid byte, which thus counts as a character.
    next_char(text, pos);
    ++count;
  }
  return count;
}

std::string_view truncate_at_char_boundary(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[end] is the first byte left out; while it is a continuation byte, the cut would split a
  // character. For 'a' followed by E2 82 AC and a limit of 3, `end` moves from 3 to 1 and only 'a'
  // remains.
  size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string_view tail_at_char_boundary(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // Moves forward, so the suffix gets shorter, never longer than the limit. It may become empty:
  // the last two bytes of E2 82 AC are both continuation bytes.
  size_t start = text.size() - max_bytes;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return text.substr(start);
}

namespace lossy {

// U+FFFD in UTF-8.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at `i` (1-4), or 0 when it is
// ill-formed; `subpart` gets the length of its maximal ill-formed subpart (or
// of the incomplete prefix when the text ends inside the sequence), and
// `incomplete` tells the two apart.
size_t sequence_at(std::string_view s, size_t i, size_t& subpart, bool& incomplete) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  incomplete = false;
  subpart = 1;
  if (c < 0x80) return 1;
  size_t need;
  // Only the second byte has narrower bounds. The raised lower bounds for E0 and F0 exclude
  // overlong forms, the lowered upper bounds for ED and F4 exclude surrogates and values past
  // U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      incomplete = true;
      // The k bytes seen so far are well-formed and reach the end of the text: for F0 9F 98 at the
      // end, k is 3.
      subpart = k;
      return 0;
    }
    unsigned char d = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80;
    unsigned char h = k == 1 ? hi : 0xBF;
    if (d < l || d > h) {
      // The offending byte is not counted, as it may begin a character. In E2 82 41, `subpart` is
      // 2, so one replacement is written and 'A' is kept.
      subpart = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace lossy

std::string decode_utf8_lossy(std::string_view bytes, bool keep_incomplete_tail, size_t* tail_len) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  // Start of the well-formed bytes not yet copied; they are appended as one run when a bad part or
  // the end is reached.
  size_t run_start = 0;
  if (tail_len) *tail_len = 0;
  while (i < bytes.size()) {
    i += ascii_prefix_length(bytes.substr(i));
    if (i >= bytes.size()) break;
    size_t subpart = 1;
    bool incomplete = false;
    size_t len = lossy::sequence_at(bytes, i, subpart, incomplete);
    if (len > 0) {
      i += len;
      continue;
    }
    out.append(bytes.substr(run_start, i - run_start));
    if (incomplete && keep_incomplete_tail) {
      // The tail is one to three bytes. A caller decoding a stream has to put them before its next
      // bytes to complete the character.
      if (tail_len) *tail_len = bytes.size() - i;
      return out;
    }
    out.append(lossy::kReplacement);
    i += subpart;
    run_start = i;
  }
  out.append(bytes.substr(run_start));
  return out;
}

}  // namespace atb::unicode
