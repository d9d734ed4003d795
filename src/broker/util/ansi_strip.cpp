#include "broker/util/ansi_strip.hpp"

#include <cstdint>

#include "common/unicode.hpp"

namespace atb {

namespace {

// One escape sequence must not be able to make us allocate without bound.
constexpr uint64_t kMaxCursorForwardBlanks = 1024;

enum class State { Text, Escape, Charset, Csi, Osc, OscEscape };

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

}  // namespace

std::string strip_ansi_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::string params;
  State state = State::Text;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = pos;
    char32_t c = unicode::next_char(text, pos);
    switch (state) {
      case State::Text:
        if (c == 0x1B) {
          state = State::Escape;
        } else {
          out.append(text.substr(start, pos - start));
        }
        break;
      case State::Escape:
        if (c == '(' || c == ')' || c == '*' || c == '+') {
          state = State::Charset;
        } else if (c == '[') {
          params.clear();
          state = State::Csi;
        } else if (c == ']') {
          state = State::Osc;
        } else if (c == 0x1B) {
          // The first ESC is dropped; this one starts the sequence.
        } else if (c >= 0x30 && c <= 0x7E) {
          state = State::Text;
        } else {
          out.append(text.substr(start, pos - start));
          state = State::Text;
        }
        break;
      case State::Charset:
        state = State::Text;
        break;
      case State::Csi:
        // Any byte from 0x40 to 0x7E ends a control sequence.
        if (c >= 0x40 && c <= 0x7E) {
          if (c == 'C') {
            uint64_t n = cursor_forward_count(params);
            if (n > kMaxCursorForwardBlanks) n = kMaxCursorForwardBlanks;
            out.append(static_cast<size_t>(n), ' ');
          }
          params.clear();
          state = State::Text;
        } else if (params.size() < 64) {
          unicode::append_utf8(params, c);
        } else {
          params = "x";  // too long to be a count: treat as unreadable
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
          state = State::Osc;
        }
        break;
    }
  }
  return out;
}

}  // namespace atb
