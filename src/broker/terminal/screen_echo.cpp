#include "broker/terminal/screen_echo.hpp"

#include <algorithm>
#include <cstring>

#include "broker/terminal/emulator.hpp"
#include "common/unicode.hpp"

namespace atb::terminal {

namespace {

bool squeezed_away(char32_t c) {
  return unicode::is_whitespace(c) || c == U'\u00A0' || (c >= U'\u2500' && c <= U'\u259F');
}

// Glyphs input boxes put left of the text.
bool prompt_glyph(char32_t c) {
  return c == U'\u276F' /* ❯ */ || c == U'\u203A' /* › */ || c == U'>' || c == U'$' || c == U'#' ||
         c == U'%' || c == U'\u2502' /* │ */ || c == U'*' || c == U'!';
}

void append_squeezed(std::string& out, char32_t c) {
  if (!squeezed_away(c)) unicode::append_utf8(out, c);
}

size_t count_of(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return 0;
  size_t n = 0;
  for (size_t pos = hay.find(needle); pos != std::string_view::npos; pos = hay.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// The longest tail of `key` that `text` ends with. A text that ends with a
// tail also ends with every shorter one, so the length can be searched.
size_t longest_tail_at_end(std::string_view text, std::string_view key) {
  size_t lo = 0, hi = std::min(text.size(), key.size());
  while (lo < hi) {
    size_t mid = lo + (hi - lo + 1) / 2;
    if (ends_with(text, key.substr(key.size() - mid))) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return lo;
}

// "[Pasted text #1 +11 lines]", "[Pasted Content 1256 chars]", "[Pasted Text:
// 12 lines]" (squeezed) at the end of `text`, its last number one of the
// text's counts: line breaks, lines or characters.
bool paste_placeholder_at_end(std::string_view text, std::string_view typed) {
  if (text.empty() || text.back() != ']') return false;
  size_t open = text.rfind("[Pasted");
  if (open == std::string_view::npos) return false;
  std::string_view inside = text.substr(open + 7, text.size() - open - 8);
  size_t end = inside.find_last_of("0123456789");
  if (end == std::string_view::npos) return false;
  size_t start = end;
  while (start > 0 && inside[start - 1] >= '0' && inside[start - 1] <= '9') --start;
  if (end - start + 1 > 9) return false;
  uint64_t number = 0;
  for (size_t i = start; i <= end; ++i) number = number * 10 + static_cast<uint64_t>(inside[i] - '0');
  uint64_t breaks = static_cast<uint64_t>(std::count(typed.begin(), typed.end(), '\n'));
  uint64_t chars = unicode::char_count(typed);
  return number == breaks || number == breaks + 1 || number == chars;
}

// "[<the text's first characters>... 21 lines]" (squeezed), droid's
// preview of a long paste, anywhere on `whole`: its start one of the key's,
// its number at least the text's lines (droid counts the rows it would take
// at its box's width) and at most its characters. Counted, as the screen may
// show earlier ones.
size_t paste_previews(std::string_view whole, std::string_view key, std::string_view typed) {
  constexpr size_t kLeastStart = 16;
  const uint64_t breaks = static_cast<uint64_t>(std::count(typed.begin(), typed.end(), '\n'));
  size_t count = 0;
  for (size_t end = whole.find("lines]"); end != std::string_view::npos; end = whole.find("lines]", end + 1)) {
    size_t digits = end;
    while (digits > 0 && whole[digits - 1] >= '0' && whole[digits - 1] <= '9') --digits;
    if (digits == end || end - digits > 9) continue;
    uint64_t number = 0;
    for (size_t i = digits; i < end; ++i) number = number * 10 + static_cast<uint64_t>(whole[i] - '0');
    if (number < breaks + 1 || number > unicode::char_count(typed)) continue;
    std::string_view before = whole.substr(0, digits);
    if (ends_with(before, "...")) {
      before.remove_suffix(3);
    } else if (ends_with(before, "\u2026")) {
      before.remove_suffix(std::string_view("\u2026").size());
    } else {
      continue;
    }
    size_t open = before.rfind('[');
    if (open == std::string_view::npos) continue;
    std::string_view start = before.substr(open + 1);
    if (start.size() >= kLeastStart && key.substr(0, start.size()) == start) ++count;
  }
  return count;
}

}  // namespace

std::string squeeze_for_echo(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) append_squeezed(out, unicode::next_char(text, pos));
  return out;
}

ScreenEchoView view_screen_for_echo(const TerminalEmulator& emulator) {
  ScreenEchoView view;
  CursorPos cursor = emulator.cursor();
  for (int line = 0; line < emulator.screen_lines(); ++line) {
    const auto& row = emulator.screen_row(line);
    for (int col = 0; col < static_cast<int>(row.size()); ++col) {
      const Cell& cell = row[static_cast<size_t>(col)];
      if (cell.flags & cell_flags::kWideCharSpacer) continue;
      append_squeezed(view.whole, cell.ch);
      bool before = line < cursor.line || (line == cursor.line && col < cursor.column);
      if (before) append_squeezed(view.before_cursor, cell.ch);
      if (line == cursor.line && col < cursor.column) append_squeezed(view.cursor_row_before, cell.ch);
    }
  }
  return view;
}

ScreenEchoMarks mark_screen_echo(const ScreenEchoView& view, std::string_view key, std::string_view typed) {
  ScreenEchoMarks marks;
  marks.tail_at_cursor = longest_tail_at_end(view.before_cursor, key);
  marks.placeholder_at_cursor = paste_placeholder_at_end(view.before_cursor, typed);
  marks.whole_count = count_of(view.whole, key);
  marks.preview_count = paste_previews(view.whole, key, typed);
  return marks;
}

bool text_in_input(const ScreenEchoMarks& now, size_t key_bytes) {
  size_t need = std::min(key_bytes, kEchoTailBytes);
  return (need > 0 && now.tail_at_cursor >= need) || now.placeholder_at_cursor;
}

bool screen_echo_seen(const ScreenEchoMarks& before, const ScreenEchoMarks& now, size_t key_bytes) {
  if (key_bytes == 0) return false;
  size_t need = std::min(key_bytes, kEchoTailBytes);
  if (now.tail_at_cursor >= need && now.tail_at_cursor > before.tail_at_cursor) return true;
  if (now.placeholder_at_cursor && !before.placeholder_at_cursor) return true;
  if (now.preview_count > before.preview_count) return true;
  return now.whole_count > before.whole_count;
}

bool input_row_empty(const ScreenEchoView& view) {
  std::string_view row = view.cursor_row_before;
  for (size_t pos = 0; pos < row.size();) {
    if (!prompt_glyph(unicode::next_char(row, pos))) return false;
  }
  return true;
}

void track_bracketed_paste(bool& on, std::string& tail, std::string_view output) {
  static constexpr std::string_view kSwitch = "\x1b[?2004";
  const size_t keep = kSwitch.size();  // a switch's bytes before its last
  // The last switch wins. One that starts in the output is later than any
  // that starts in the tail, so the tail is looked at only when the output
  // holds none; the output is searched by its escapes, which most text has few of.
  auto last_switch = [](std::string_view text, char& mode) {
    bool found = false;
    for (size_t at = 0;;) {
      const void* esc = std::memchr(text.data() + at, '\x1b', text.size() - at);
      if (esc == nullptr) break;
      at = static_cast<size_t>(static_cast<const char*>(esc) - text.data());
      if (text.size() - at > keep && text.compare(at, keep, kSwitch) == 0) {
        const char c = text[at + keep];
        if (c == 'h' || c == 'l') {
          mode = c;
          found = true;
        }
      }
      ++at;
    }
    return found;
  };
  char mode = 0;
  if (!last_switch(output, mode) && !tail.empty()) {
    std::string edge = tail;
    edge.append(output.substr(0, std::min(keep, output.size())));
    last_switch(edge, mode);
  }
  if (mode == 'h') on = true;
  if (mode == 'l') on = false;
  if (output.size() >= keep) {
    tail.assign(output.substr(output.size() - keep));
  } else {
    tail.append(output);
    if (tail.size() > keep) tail.erase(0, tail.size() - keep);
  }
}

std::string as_bracketed_paste(std::string_view text) {
  std::string out = "\x1b[200~";
  out.append(text);
  out += "\x1b[201~";
  return out;
}

}  // namespace atb::terminal
