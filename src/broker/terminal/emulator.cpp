#include "broker/terminal/emulator.hpp"

#include <vterm.h>

#include <algorithm>

#include "common/unicode.hpp"

namespace atb::terminal {

namespace {

constexpr uint32_t kWideSpacerMark = 0xFFFFFFFFu;

CellColor convert_color(const VTermColor& c, bool foreground) {
  if (foreground && VTERM_COLOR_IS_DEFAULT_FG(&c)) return CellColor::named_color(kNamedForeground);
  if (!foreground && VTERM_COLOR_IS_DEFAULT_BG(&c)) return CellColor::named_color(kNamedBackground);
  if (VTERM_COLOR_IS_INDEXED(&c)) {
    if (c.indexed.idx < 16) return CellColor::named_color(c.indexed.idx);
    return CellColor::indexed(c.indexed.idx);
  }
  return CellColor::rgb(c.rgb.red, c.rgb.green, c.rgb.blue);
}

void append_cell_char(std::string& out, uint32_t ch) {
  if (ch == 0 || ch == kWideSpacerMark || ch > 0x10FFFF) {
    out.push_back(' ');
  } else if (ch < 0x80) {
    out.push_back(static_cast<char>(ch));
  } else {
    unicode::append_utf8(out, static_cast<char32_t>(ch));
  }
}

// Length of an unfinished but so far well-formed UTF-8 sequence at the end of `s`.
size_t incomplete_utf8_tail(std::string_view s) {
  size_t n = s.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    auto c = static_cast<unsigned char>(s[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: keep looking for the lead
    size_t need = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    if (c >= 0xF5) need = 0;
    return need > back ? back : 0;
  }
  return 0;
}

void trim_trailing_blanks(std::string& text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
}

}  // namespace

struct EmulatorCallbacks {
  static int pushline(int cols, const VTermScreenCell* cells, void* user) {
    auto* self = static_cast<TerminalEmulator*>(user);
    std::string line;
    line.reserve(static_cast<size_t>(cols));
    for (int i = 0; i < cols; ++i) append_cell_char(line, cells[i].chars[0]);
    trim_trailing_blanks(line);
    if (self->history_.size() >= TerminalEmulator::kHistoryLines) self->history_.pop_front();
    self->history_.push_back(std::move(line));
    return 1;
  }
  static void output(const char* s, size_t len, void* user) {
    auto* self = static_cast<TerminalEmulator*>(user);
    if (self->reply_sink_ && len > 0) self->reply_sink_(std::string_view(s, len));
  }
};

namespace {
const VTermScreenCallbacks kScreenCallbacks = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &EmulatorCallbacks::pushline, nullptr,
};
}  // namespace

TerminalEmulator::TerminalEmulator(uint16_t rows, uint16_t cols, ReplySink reply_sink)
    : rows_(std::max<int>(rows, 1)), cols_(std::max<int>(cols, 1)), reply_sink_(std::move(reply_sink)) {
  vt_ = vterm_new(rows_, cols_);
  vterm_set_utf8(vt_, 1);
  vterm_output_set_callback(vt_, &EmulatorCallbacks::output, this);
  screen_ = vterm_obtain_screen(vt_);
  state_ = vterm_obtain_state(vt_);
  vterm_screen_set_callbacks(screen_, &kScreenCallbacks, this);
  vterm_screen_enable_altscreen(screen_, 1);
  vterm_screen_reset(screen_, 1);
}

TerminalEmulator::~TerminalEmulator() {
  if (vt_) vterm_free(vt_);
}

void TerminalEmulator::feed(std::string_view bytes) {
  if (bytes.empty()) return;
  std::string joined;
  std::string_view data = bytes;
  if (!utf8_tail_.empty()) {
    joined = utf8_tail_ + std::string(bytes);
    utf8_tail_.clear();
    data = joined;
  }
  size_t tail = incomplete_utf8_tail(data);
  if (tail > 0) {
    utf8_tail_.assign(data.substr(data.size() - tail));
    data.remove_suffix(tail);
  }
  if (!data.empty()) vterm_input_write(vt_, data.data(), data.size());
}

void TerminalEmulator::resize(uint16_t rows, uint16_t cols) {
  rows_ = std::max<int>(rows, 1);
  cols_ = std::max<int>(cols, 1);
  vterm_set_size(vt_, rows_, cols_);
}

CursorPos TerminalEmulator::cursor() const {
  VTermPos pos{};
  vterm_state_get_cursorpos(state_, &pos);
  return CursorPos{pos.row, pos.col};
}

Cell TerminalEmulator::cell(int line, int column) const {
  VTermScreenCell vc{};
  Cell out;
  if (!vterm_screen_get_cell(screen_, VTermPos{line, column}, &vc)) return out;
  uint32_t ch = vc.chars[0];
  if (ch == kWideSpacerMark) {
    out.ch = U' ';
    out.flags |= cell_flags::kWideCharSpacer;
  } else if (ch == 0 || ch > 0x10FFFF) {
    out.ch = U' ';
  } else {
    out.ch = static_cast<char32_t>(ch);
  }
  out.fg = convert_color(vc.fg, true);
  out.bg = convert_color(vc.bg, false);
  if (vc.attrs.bold) out.flags |= cell_flags::kBold;
  if (vc.attrs.italic) out.flags |= cell_flags::kItalic;
  if (vc.attrs.reverse) out.flags |= cell_flags::kInverse;
  if (vc.attrs.strike) out.flags |= cell_flags::kStrikeout;
  switch (vc.attrs.underline) {
    case VTERM_UNDERLINE_SINGLE: out.flags |= cell_flags::kUnderline; break;
    case VTERM_UNDERLINE_DOUBLE: out.flags |= cell_flags::kDoubleUnderline; break;
    case VTERM_UNDERLINE_CURLY: out.flags |= cell_flags::kUndercurl; break;
    default: break;
  }
  if (vc.width == 2 && ch != kWideSpacerMark) out.flags |= cell_flags::kWideChar;
  return out;
}

std::string TerminalEmulator::screen_text() const {
  std::string out;
  out.reserve(static_cast<size_t>(rows_) * static_cast<size_t>(cols_ + 1));
  VTermScreenCell vc{};
  for (int line = 0; line < rows_; ++line) {
    for (int col = 0; col < cols_; ++col) {
      if (!vterm_screen_get_cell(screen_, VTermPos{line, col}, &vc)) {
        out.push_back(' ');
        continue;
      }
      append_cell_char(out, vc.chars[0]);
    }
    trim_trailing_blanks(out);
    out.push_back('\n');
  }
  return out;
}

}  // namespace atb::terminal
