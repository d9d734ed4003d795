/*
 * Decodes UTF-8 and strips terminal escapes in the most direct way. The stripper pulls characters
 * from next_char, which relies on sequence_length, and moves through a small set of states,
 * copying the source bytes of text it keeps. The lossy decoder stands apart and works on raw
 * bytes, because it replaces a whole broken prefix at once where next_char steps over one byte.
 */
#pragma once
// Plain character-at-a-time models of the escape stripper and the lossy UTF-8
// decoder: slow, obviously right, and what the byte-level scanners must match
// on every input.

#include <cstdint>
#include <string>
#include <string_view>

namespace atb::model {

// Length of the well-formed sequence at `pos`, 0 when ill-formed or cut short.
inline size_t sequence_length(std::string_view s, size_t pos, char32_t* out) {
  // char may be signed, so without the cast bytes from 0x80 up would compare as negative.
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(pos);
  if (c0 < 0x80) {
    *out = c0;
    return 1;
  }
  size_t len;
  char32_t cp;
  // C0 and C1 could only start overlong forms, so two-byte leads begin at C2.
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
  // Checked before the continuation bytes are read, which keeps the loop inside the text.
  if (pos + len > s.size()) return 0;
  for (size_t i = 1; i < len; ++i) {
    unsigned char ci = b(pos + i);
    if ((ci & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (ci & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past the Unicode range. E0 80 80 would give 0,
  // and ED A0 80 would give 0xD800.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  *out = cp;
  return len;
}

inline char32_t next_char(std::string_view text, size_t& pos) {
  char32_t cp;
  size_t n = sequence_length(text, pos, &cp);
  if (n == 0) {
    // Moves one byte even on bad input, so callers' loops end. E2 82 cut short therefore counts as
    // two characters.
    ++pos;
    return 0xFFFD;
  }
  pos += n;
  return cp;
}

inline void append_utf8(std::string& out, char32_t c) {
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

// Gives 1 for a missing or unparsable count, and 0 for an explicit zero. One plus is dropped, so
// "++3" still holds a sign and gives 1.
inline uint64_t cursor_forward_count(std::string_view params) {
  std::string_view digits = params;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return 1;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 1;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying: with n at 1844674407370955161 a last digit of 5 still fits, while
    // 6 gives 1.
    if (n > (UINT64_MAX - d) / 10) return 1;
    n = n * 10 + d;
  }
  return n;
}

// The stripper as a state machine over decoded characters.
inline std::string strip_ansi_escapes(std::string_view text) {
  enum class State { Text, Escape, Charset, Csi, Osc, OscEscape };
  std::string out;
  std::string params;
  State state = State::Text;
  size_t pos = 0;
  while (pos < text.size()) {
    // Kept so that the original bytes are copied. Re-encoding c would turn invalid bytes into
    // U+FFFD.
    size_t start = pos;
    char32_t c = next_char(text, pos);
    switch (state) {
      case State::Text:
        if (c == 0x1B) {
          state = State::Escape;
        } else {
          out.append(text.substr(start, pos - start));
        }
        break;
      case State::Escape:
        // The introducers are tested before the general range, which also contains both brackets.
        // A repeated ESC stays in this state, so the last one counts.
        if (c == '(' || c == ')' || c == '*' || c == '+') {
          state = State::Charset;
        } else if (c == '[') {
          params.clear();
          state = State::Csi;
        } else if (c == ']') {
          state = State::Osc;
        } else if (c == 0x1B) {
        } else if (c >= 0x30 && c <= 0x7E) {
          state = State::Text;
        } else {
          // Spaces, controls and non-ASCII characters do not form a sequence: the ESC is lost but
          // the character stays.
          out.append(text.substr(start, pos - start));
          state = State::Text;
        }
        break;
      case State::Charset:
        // Whatever character follows is swallowed, an ESC included.
        state = State::Text;
        break;
      case State::Csi:
        // Anything else, even ESC or a newline, is collected as a parameter and makes the count
        // unparsable.
        if (c >= 0x40 && c <= 0x7E) {
          if (c == 'C') {
            uint64_t n = cursor_forward_count(params);
            if (n > 1024) n = 1024;
            out.append(static_cast<size_t>(n), ' ');
          }
          params.clear();
          state = State::Text;
        } else if (params.size() < 64) {
          append_utf8(params, c);
        } else {
          // Past 64 bytes the parameters become a text that cannot parse, so the count ends up as
          // 1 whatever follows.
          params = "x";
        }
        break;
      case State::Osc:
        if (c == 0x07) {
          state = State::Text;
        } else if (c == 0x1B) {
          state = State::OscEscape;
        }
        break;
      case State::OscEscape:
        if (c == '\\' || c == 0x07) {
          state = State::Text;
        } else if (c != 0x1B) {
          // An ESC followed by something else does not end the title; reading goes on.
          state = State::Osc;
        }
        break;
    }
  }
  return out;
}

// Maximal-subpart replacement, one sequence at a time.
inline std::string decode_utf8_lossy(std::string_view bytes, bool keep_incomplete_tail, size_t* tail_len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  std::string out;
  if (tail_len) *tail_len = 0;
  size_t i = 0;
  while (i < bytes.size()) {
    unsigned char c = b(i);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t need = 0;
    // Some leads narrow the range of the second byte, which rules out overlong forms, surrogates
    // and values above 0x10FFFF before further bytes are consumed.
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
    }
    // Counts the bytes that fit so far, lead included. For E2 82 x it stops at 2, so one
    // replacement covers both bytes and x is read next. For E0 80 it stops at 1, and the 80 gets a
    // replacement of its own.
    size_t k = 1;
    bool incomplete = false;
    if (need > 0) {
      for (; k <= need; ++k) {
        if (i + k >= bytes.size()) {
          incomplete = true;
          break;
        }
        unsigned char d = b(i + k);
        if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xBF)) break;
      }
    }
    if (need > 0 && k > need) {
      out.append(bytes.substr(i, need + 1));
      i += need + 1;
      continue;
    }
    // The tail is left out of the text and just its length is reported, so a caller can join it
    // with the next chunk. Otherwise it becomes one replacement character.
    if (incomplete && keep_incomplete_tail) {
      if (tail_len) *tail_len = bytes.size() - i;
      return out;
    }
    out.append("\xEF\xBF\xBD");
    i += k;
  }
  return out;
}

}  // namespace atb::model
