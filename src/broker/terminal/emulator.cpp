#include "broker/terminal/emulator.hpp"

#include <vterm.h>

#include <algorithm>
#include <cstdlib>
#include <type_traits>

#include "common/unicode.hpp"

namespace atb::terminal {

// Rows are copied and erased as blocks of memory.
static_assert(std::is_trivially_copyable_v<Cell>);
static_assert(sizeof(Cell) == 16, "a cell is four words");

namespace {

CellColor convert_color(const VTermColor& c, bool foreground) {
  if (foreground && VTERM_COLOR_IS_DEFAULT_FG(&c)) return CellColor::named_color(kNamedForeground);
  if (!foreground && VTERM_COLOR_IS_DEFAULT_BG(&c)) return CellColor::named_color(kNamedBackground);
  if (VTERM_COLOR_IS_INDEXED(&c)) {
    if (c.indexed.idx < 16) return CellColor::named_color(c.indexed.idx);
    return CellColor::indexed(c.indexed.idx);
  }
  return CellColor::rgb(c.rgb.red, c.rgb.green, c.rgb.blue);
}

void append_cell_char(std::string& out, char32_t ch) {
  if (ch < 0x80) {
    out.push_back(static_cast<char>(ch));
  } else {
    unicode::append_utf8(out, ch);
  }
}

void trim_trailing_blanks(std::string& text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
}

// Length of an unfinished but so far well-formed UTF-8 sequence at the end of `s`.
size_t incomplete_utf8_tail(std::string_view s) {
  size_t n = s.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    auto c = static_cast<unsigned char>(s[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: keep looking for the lead
    size_t need = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c < 0xF0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    return need > back ? back : 0;
  }
  return 0;
}

constexpr uint16_t kUnderlineFlags[] = {0, cell_flags::kUnderline, cell_flags::kDoubleUnderline,
                                        cell_flags::kUndercurl};

void set_flag(uint16_t& flags, uint16_t flag, bool on) {
  if (on) {
    flags |= flag;
  } else {
    flags &= static_cast<uint16_t>(~flag);
  }
}

}  // namespace

struct EmulatorCallbacks {
  using Grid = TerminalEmulator::Grid;
  static TerminalEmulator& self(void* user) { return *static_cast<TerminalEmulator*>(user); }

  // Called for every character the program prints: kept to a few instructions.
  static int putglyph(VTermGlyphInfo* info, VTermPos pos, void* user) {
    auto& e = self(user);
    if (e.probe_) [[unlikely]]
      watch_glyph(*e.probe_, info, pos);
    e.last_glyph_width_ = info->width;
    // One unsigned comparison each also refuses a negative position.
    if (static_cast<unsigned>(pos.row) >= static_cast<unsigned>(e.rows_) ||
        static_cast<unsigned>(pos.col) >= static_cast<unsigned>(e.cols_))
      return 1;
    auto& row = (*e.active_)[static_cast<size_t>(pos.row)];
    Cell& cell = row[static_cast<size_t>(pos.col)];
    const uint32_t ch = info->chars[0];
    cell = e.pen_cell_;
    // 0 wraps round and anything past U+10FFFF stays at or above the bound: both are a blank.
    cell.ch = ch - 1u < 0x10FFFFu ? static_cast<char32_t>(ch) : U' ';
    if (info->width == 2) [[unlikely]] {
      cell.flags |= cell_flags::kWideChar;
      if (pos.col + 1 < e.cols_) {
        Cell& spacer = row[static_cast<size_t>(pos.col) + 1];
        spacer = cell;
        spacer.ch = U' ';
        spacer.flags =
            static_cast<uint16_t>((e.pen_.flags & ~cell_flags::kWideChar) | cell_flags::kWideCharSpacer);
      }
    }
    return 1;
  }

  // A glyph printed plainly is the expected byte itself, one cell wide, on a
  // single-width line, right after the one before it.
  static void watch_glyph(TerminalEmulator::GlyphProbe& probe, const VTermGlyphInfo* info, VTermPos pos) {
    const size_t i = probe.seen++;
    if (i == 0) {
      probe.row = pos.row;
      probe.first_col = pos.col;
    }
    if (i >= probe.expect.size() || info->chars[0] != static_cast<unsigned char>(probe.expect[i]) ||
        info->chars[1] != 0 || info->width != 1 || info->dwl || info->dhl || pos.row != probe.row ||
        pos.col != probe.first_col + static_cast<int>(i))
      probe.plain = false;
  }

  static int movecursor(VTermPos, VTermPos, int, void*) { return 1; }

  // Copies from a row of blanks kept for the pen's colours: one block copy
  // per row instead of a store per cell (a scroll erases a whole row).
  static void erase_cells(TerminalEmulator& e, int row, int from, int to) {
    from = std::max(from, 0);
    to = std::min(to, e.cols_);
    if (from >= to) return;
    const Cell b = e.blank();
    auto& blanks = e.blank_row_;
    if (blanks.size() < static_cast<size_t>(e.cols_) || blanks.front() != b)
      blanks.assign(static_cast<size_t>(e.cols_), b);
    auto& r = (*e.active_)[static_cast<size_t>(row)];
    std::copy(blanks.begin() + from, blanks.begin() + to, r.begin() + from);
  }

  static int scrollrect(VTermRect rect, int downward, int rightward, void* user) {
    auto& e = self(user);
    // A sideways scroll while text is printed is insert mode; a line scrolled up is a wrap.
    if (e.probe_ && rightward != 0) e.probe_->plain = false;
    rect.start_row = std::max(rect.start_row, 0);
    rect.end_row = std::min(rect.end_row, e.rows_);
    rect.start_col = std::max(rect.start_col, 0);
    rect.end_col = std::min(rect.end_col, e.cols_);
    const int height = rect.end_row - rect.start_row;
    const int width = rect.end_col - rect.start_col;
    if (height <= 0 || width <= 0) return 1;
    Grid& g = *e.active_;
    if (std::abs(downward) >= height || std::abs(rightward) >= width) {
      if (downward > 0 && rightward == 0 && rect.start_row == 0 && width == e.cols_ &&
          e.active_ == &e.primary_) {
        for (int r = rect.start_row; r < rect.end_row; ++r) e.push_history(g[static_cast<size_t>(r)]);
      }
      for (int r = rect.start_row; r < rect.end_row; ++r) erase_cells(e, r, rect.start_col, rect.end_col);
      return 1;
    }
    if (rightward == 0 && width == e.cols_) {
      auto line = [](int r) { return static_cast<size_t>(r); };
      if (downward > 0) {
        if (rect.start_row == 0 && e.active_ == &e.primary_) {
          for (int r = 0; r < downward; ++r) e.push_history(g[line(r)]);
        }
        if (rect.start_row == 0 && rect.end_row == e.rows_ && g.size() == line(e.rows_)) {
          // A line feed at the bottom, the common case: the ring turns, and
          // the rows that left the top come back as the bottom lines.
          g.advance(line(downward));
        } else {
          // Within a scrolling region: rows swap places; the ones left at
          // the bottom are erased below, whatever their order.
          for (int r = rect.start_row; r + downward < rect.end_row; ++r)
            std::swap(g[line(r)], g[line(r + downward)]);
        }
        for (int r = rect.end_row - downward; r < rect.end_row; ++r) erase_cells(e, r, 0, e.cols_);
      } else if (downward < 0) {
        const int d = -downward;
        for (int r = rect.end_row - 1; r - d >= rect.start_row; --r) std::swap(g[line(r)], g[line(r - d)]);
        for (int r = rect.start_row; r < rect.start_row + d; ++r) erase_cells(e, r, 0, e.cols_);
      }
      return 1;
    }
    // A partial-width area: move cells one by one, in an order that never
    // overwrites a cell before it has been copied.
    const Cell b = e.blank();
    auto rows_in_order = [&](auto&& body) {
      if (downward >= 0) {
        for (int r = rect.start_row; r < rect.end_row; ++r) body(r);
      } else {
        for (int r = rect.end_row - 1; r >= rect.start_row; --r) body(r);
      }
    };
    rows_in_order([&](int r) {
      int src_r = r + downward;
      bool row_inside = src_r >= rect.start_row && src_r < rect.end_row;
      auto copy_col = [&](int c) {
        int src_c = c + rightward;
        bool inside = row_inside && src_c >= rect.start_col && src_c < rect.end_col;
        g[static_cast<size_t>(r)][static_cast<size_t>(c)] =
            inside ? g[static_cast<size_t>(src_r)][static_cast<size_t>(src_c)] : b;
      };
      if (rightward >= 0) {
        for (int c = rect.start_col; c < rect.end_col; ++c) copy_col(c);
      } else {
        for (int c = rect.end_col - 1; c >= rect.start_col; --c) copy_col(c);
      }
    });
    return 1;
  }

  static int moverect(VTermRect dest, VTermRect src, void* user) {
    auto& e = self(user);
    if (e.probe_) e.probe_->plain = false;
    Grid& g = *e.active_;
    const int h = std::min(dest.end_row - dest.start_row, src.end_row - src.start_row);
    const int w = std::min(dest.end_col - dest.start_col, src.end_col - src.start_col);
    std::vector<std::vector<Cell>> copy(static_cast<size_t>(std::max(h, 0)));
    for (int r = 0; r < h; ++r) {
      for (int c = 0; c < w; ++c) {
        int sr = src.start_row + r, sc = src.start_col + c;
        bool ok = sr >= 0 && sr < e.rows_ && sc >= 0 && sc < e.cols_;
        copy[static_cast<size_t>(r)].push_back(ok ? g[static_cast<size_t>(sr)][static_cast<size_t>(sc)]
                                                  : e.blank());
      }
    }
    for (int r = 0; r < h; ++r) {
      for (int c = 0; c < w; ++c) {
        int dr = dest.start_row + r, dc = dest.start_col + c;
        if (dr >= 0 && dr < e.rows_ && dc >= 0 && dc < e.cols_) {
          g[static_cast<size_t>(dr)][static_cast<size_t>(dc)] =
              copy[static_cast<size_t>(r)][static_cast<size_t>(c)];
        }
      }
    }
    return 1;
  }

  static int erase(VTermRect rect, int, void* user) {
    auto& e = self(user);
    if (e.probe_) e.probe_->plain = false;
    for (int r = std::max(rect.start_row, 0); r < std::min(rect.end_row, e.rows_); ++r) {
      erase_cells(e, r, rect.start_col, rect.end_col);
    }
    return 1;
  }

  static int initpen(void* user) {
    auto& e = self(user);
    e.pen_ = TerminalEmulator::Pen{};
    e.update_pen_cell();
    return 1;
  }

  static int setpenattr(VTermAttr attr, VTermValue* val, void* user) {
    auto& pen = self(user).pen_;
    switch (attr) {
      case VTERM_ATTR_BOLD:
        set_flag(pen.flags, cell_flags::kBold, val->boolean);
        break;
      case VTERM_ATTR_ITALIC:
        set_flag(pen.flags, cell_flags::kItalic, val->boolean);
        break;
      case VTERM_ATTR_REVERSE:
        set_flag(pen.flags, cell_flags::kInverse, val->boolean);
        break;
      case VTERM_ATTR_STRIKE:
        set_flag(pen.flags, cell_flags::kStrikeout, val->boolean);
        break;
      case VTERM_ATTR_UNDERLINE:
        pen.flags &= static_cast<uint16_t>(
            ~(cell_flags::kUnderline | cell_flags::kDoubleUnderline | cell_flags::kUndercurl));
        if (val->number > 0 && val->number < 4) pen.flags |= kUnderlineFlags[val->number];
        break;
      case VTERM_ATTR_FOREGROUND:
        pen.fg = convert_color(val->color, true);
        break;
      case VTERM_ATTR_BACKGROUND:
        pen.bg = convert_color(val->color, false);
        break;
      default:
        break;
    }
    self(user).update_pen_cell();
    return 1;
  }

  static int settermprop(VTermProp prop, VTermValue* val, void* user) {
    auto& e = self(user);
    if (prop == VTERM_PROP_ALTSCREEN) e.active_ = val->boolean ? &e.alt_ : &e.primary_;
    return 1;
  }

  static int bell(void*) { return 1; }

  static int resize(int rows, int cols, VTermPos* delta, void* user) {
    auto& e = self(user);
    VTermPos cursor{};
    vterm_state_get_cursorpos(e.state_, &cursor);
    auto fit = [&](Grid& ring, bool keep_cursor_line) {
      const bool primary = &ring == &e.primary_;
      auto& g = ring.in_line_order();
      int old_rows = static_cast<int>(g.size());
      if (rows < old_rows && keep_cursor_line && cursor.row >= rows) {
        // Lines above go to the history so that the cursor's line stays on screen.
        int shift = std::min(cursor.row - rows + 1, old_rows);
        if (primary) {
          for (int r = 0; r < shift; ++r) e.push_history(g[static_cast<size_t>(r)]);
        }
        g.erase(g.begin(), g.begin() + shift);
        if (delta) delta->row = -shift;
      }
      const Cell b = e.blank();
      g.resize(static_cast<size_t>(rows), std::vector<Cell>(static_cast<size_t>(cols), b));
      for (auto& row : g) row.resize(static_cast<size_t>(cols), b);
    };
    fit(e.primary_, e.active_ == &e.primary_);
    fit(e.alt_, e.active_ == &e.alt_);
    e.rows_ = rows;
    e.cols_ = cols;
    return 1;
  }

  static int setlineinfo(int, const VTermLineInfo*, const VTermLineInfo*, void*) { return 1; }

  static void output(const char* s, size_t len, void* user) {
    auto& e = self(user);
    if (e.reply_capture_) {
      e.reply_capture_->append(s, len);
      return;
    }
    if (e.reply_sink_ && len > 0) e.reply_sink_(std::string_view(s, len));
  }
};

namespace {
const VTermStateCallbacks kStateCallbacks = {
    &EmulatorCallbacks::putglyph,   &EmulatorCallbacks::movecursor,  &EmulatorCallbacks::scrollrect,
    &EmulatorCallbacks::moverect,   &EmulatorCallbacks::erase,       &EmulatorCallbacks::initpen,
    &EmulatorCallbacks::setpenattr, &EmulatorCallbacks::settermprop, &EmulatorCallbacks::bell,
    &EmulatorCallbacks::resize,     &EmulatorCallbacks::setlineinfo,
};
}  // namespace

TerminalEmulator::TerminalEmulator(uint16_t rows, uint16_t cols, ReplySink reply_sink)
    : rows_(std::max<int>(rows, 1)), cols_(std::max<int>(cols, 1)), reply_sink_(std::move(reply_sink)) {
  primary_.slots.assign(static_cast<size_t>(rows_), std::vector<Cell>(static_cast<size_t>(cols_)));
  alt_ = primary_;
  vt_ = vterm_new(rows_, cols_);
  vterm_set_utf8(vt_, 1);
  vterm_output_set_callback(vt_, &EmulatorCallbacks::output, this);
  state_ = vterm_obtain_state(vt_);
  vterm_state_set_callbacks(state_, &kStateCallbacks, this);
  vterm_state_reset(state_, 1);
}

TerminalEmulator::~TerminalEmulator() {
  if (vt_) vterm_free(vt_);
}

std::vector<std::vector<Cell>>& TerminalEmulator::Grid::in_line_order() {
  std::rotate(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(top), slots.end());
  top = 0;
  return slots;
}

void TerminalEmulator::update_pen_cell() {
  pen_cell_.fg = pen_.fg;
  pen_cell_.bg = pen_.bg;
  pen_cell_.flags = pen_.flags;
}

Cell TerminalEmulator::blank() const {
  Cell b;
  b.fg = pen_.fg;
  b.bg = pen_.bg;
  return b;
}

void TerminalEmulator::push_history(const std::vector<Cell>& row) {
  if (history_.empty()) history_.resize(kHistoryLines);
  std::string& line = history_[history_next_];
  // Trailing blank cells are dropped before the line is built: no other
  // character's UTF-8 form holds a blank byte, so this equals trimming after.
  size_t end = row.size();
  while (end > 0 && row[end - 1].ch == U' ') --end;
  // The leading ASCII run is written in place, the rest appended.
  // Through plain pointers: a store through std::string's char would
  // otherwise make every step reload both buffers.
  line.resize(end);
  const Cell* cells = row.data();
  char* out = line.data();
  size_t i = 0;
  // Eight cells a step while all of them are ASCII, with no early exit
  // inside a step: a step with a wider character is written again below.
  for (; i + 8 <= end; i += 8) {
    char32_t any = 0;
#pragma GCC unroll 8
    for (size_t k = 0; k < 8; ++k) {
      any |= cells[i + k].ch;
      out[i + k] = static_cast<char>(cells[i + k].ch);
    }
    if (any >= 0x80) break;
  }
  for (; i < end && cells[i].ch < 0x80; ++i) out[i] = static_cast<char>(cells[i].ch);
  line.resize(i);
  for (; i < end; ++i) append_cell_char(line, row[i].ch);
  history_next_ = (history_next_ + 1) % kHistoryLines;
  // The next slot's text was last written a whole history ago: asked for
  // now, it is in the cache by the next line feed.
  __builtin_prefetch(history_[history_next_].data(), 1);
  if (history_count_ < kHistoryLines) ++history_count_;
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
  if (!data.empty()) feed_with_text_runs(data);
}

void TerminalEmulator::resize(uint16_t rows, uint16_t cols) {
  witnessed_ = 0;
  vterm_set_size(vt_, std::max<int>(rows, 1), std::max<int>(cols, 1));
}

CursorPos TerminalEmulator::cursor() const {
  VTermPos pos{};
  vterm_state_get_cursorpos(state_, &pos);
  return CursorPos{pos.row, pos.col};
}

Cell TerminalEmulator::cell(int line, int column) const {
  if (line < 0 || line >= rows_ || column < 0 || column >= cols_) return Cell{};
  return (*active_)[static_cast<size_t>(line)][static_cast<size_t>(column)];
}

std::string TerminalEmulator::screen_text() const {
  std::string out;
  out.reserve(static_cast<size_t>(rows_) * static_cast<size_t>(cols_ + 1));
  for (size_t line = 0; line < active_->size(); ++line) {
    for (const Cell& c : (*active_)[line]) append_cell_char(out, c.ch);
    trim_trailing_blanks(out);
    out.push_back('\n');
  }
  return out;
}

}  // namespace atb::terminal
