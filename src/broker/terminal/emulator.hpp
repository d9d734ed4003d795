#pragma once
// The terminal grid emulator: a screen of cells kept up to date from the byte
// stream a program writes to its terminal, with a bounded history of the lines
// that scrolled off the top. Replies the terminal owes the program (device
// attributes, cursor position reports, ...) go to the reply sink.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct VTerm;
struct VTermState;

namespace atb::terminal {

// Colours as the snapshot renderer sees them, in four bytes: a row of cells
// is copied, erased and written as a block, so a smaller cell is a faster row.
struct CellColor {
  enum class Kind : uint8_t { Named, Indexed, Rgb };
  Kind kind = Kind::Named;
  // Named: the number, low byte first (0-15 standard and bright, 256
  // default fg, 257 default bg); Indexed: the index; Rgb: red, green, blue.
  uint8_t data[3] = {0, 1, 0};

  uint16_t named() const { return static_cast<uint16_t>(data[0] | (data[1] << 8)); }
  uint8_t index() const { return data[0]; }
  uint8_t red() const { return data[0]; }
  uint8_t green() const { return data[1]; }
  uint8_t blue() const { return data[2]; }

  static CellColor named_color(uint16_t n) {
    return CellColor{Kind::Named, {static_cast<uint8_t>(n & 0xff), static_cast<uint8_t>(n >> 8), 0}};
  }
  static CellColor indexed(uint8_t i) { return CellColor{Kind::Indexed, {i, 0, 0}}; }
  static CellColor rgb(uint8_t r, uint8_t g, uint8_t b) { return CellColor{Kind::Rgb, {r, g, b}}; }
  friend bool operator==(const CellColor&, const CellColor&) = default;
};

inline constexpr uint16_t kNamedForeground = 256;
inline constexpr uint16_t kNamedBackground = 257;

// Cell attribute flags.
namespace cell_flags {
inline constexpr uint16_t kInverse = 0x0001;
inline constexpr uint16_t kBold = 0x0002;
inline constexpr uint16_t kItalic = 0x0004;
inline constexpr uint16_t kUnderline = 0x0008;
inline constexpr uint16_t kWideChar = 0x0020;
inline constexpr uint16_t kWideCharSpacer = 0x0040;
inline constexpr uint16_t kDim = 0x0080;
inline constexpr uint16_t kHidden = 0x0100;
inline constexpr uint16_t kStrikeout = 0x0200;
inline constexpr uint16_t kDoubleUnderline = 0x0800;
inline constexpr uint16_t kUndercurl = 0x1000;
inline constexpr uint16_t kDottedUnderline = 0x2000;
inline constexpr uint16_t kDashedUnderline = 0x4000;
inline constexpr uint16_t kAnyUnderline =
    kUnderline | kDoubleUnderline | kUndercurl | kDottedUnderline | kDashedUnderline;
}  // namespace cell_flags

struct Cell {
  char32_t ch = U' ';
  CellColor fg = CellColor::named_color(kNamedForeground);
  CellColor bg = CellColor::named_color(kNamedBackground);
  uint16_t flags = 0;
  friend bool operator==(const Cell&, const Cell&) = default;
};

struct CursorPos {
  int line = 0;    // 0-based
  int column = 0;  // 0-based
};

class TerminalEmulator {
 public:
  using ReplySink = std::function<void(std::string_view)>;
  static constexpr size_t kHistoryLines = 10000;

  TerminalEmulator(uint16_t rows, uint16_t cols, ReplySink reply_sink);
  ~TerminalEmulator();
  TerminalEmulator(const TerminalEmulator&) = delete;
  TerminalEmulator& operator=(const TerminalEmulator&) = delete;

  // Parser state persists between calls: a sequence split across two chunks is parsed whole.
  void feed(std::string_view bytes);
  // Grid of max(cols, 1) columns by max(rows, 1) lines.
  void resize(uint16_t rows, uint16_t cols);

  int screen_lines() const { return rows_; }
  int columns() const { return cols_; }
  CursorPos cursor() const;
  Cell cell(int line, int column) const;
  // Line `line` (0 to screen_lines() - 1) of the live screen, of columns() cells.
  const std::vector<Cell>& screen_row(int line) const { return (*active_)[static_cast<size_t>(line)]; }
  bool alternate_screen() const { return active_ == &alt_; }

  // Each visible line, trailing blanks (U+0020) removed, followed by a line feed.
  std::string screen_text() const;

  // Lines that scrolled off the top, as plain text: 0 is the oldest kept.
  size_t history_size() const { return history_count_; }
  const std::string& history_line(size_t i) const {
    return history_[(history_next_ + kHistoryLines - history_count_ + i) % kHistoryLines];
  }

  // Runs of plain text are written into the grid directly unless this is
  // turned off; the screen comes out the same either way.
  void write_text_runs_directly(bool on) { text_runs_ = on; }
  // Cells written straight from runs of plain text instead of through the library's per-character path.
  size_t direct_text_cells() const { return direct_text_cells_; }

 private:
  friend struct EmulatorCallbacks;

  // A screen's rows in a ring: line 0 is the slot at `top`. Scrolling the
  // whole screen moves `top` instead of every row, and a row that scrolls off
  // keeps its storage as the new bottom line.
  struct Grid {
    std::vector<std::vector<Cell>> slots;
    size_t top = 0;

    size_t size() const { return slots.size(); }
    std::vector<Cell>& operator[](size_t line) { return slots[slot(line)]; }
    const std::vector<Cell>& operator[](size_t line) const { return slots[slot(line)]; }
    size_t slot(size_t line) const {
      const size_t at = top + line;
      return at >= slots.size() ? at - slots.size() : at;
    }
    // Lines 0..n-1 leave the top; the slots they held come back as the last n lines.
    void advance(size_t n) { top = slots.empty() ? 0 : (top + n) % slots.size(); }
    // The rows in line order with `top` at 0, for changes of shape.
    std::vector<std::vector<Cell>>& in_line_order();
  };
  struct Pen {
    CellColor fg = CellColor::named_color(kNamedForeground);
    CellColor bg = CellColor::named_color(kNamedBackground);
    uint16_t flags = 0;
  };

  Cell blank() const;
  void update_pen_cell();
  void push_history(const std::vector<Cell>& row);

  // Runs of plain text (emulator_text_runs.cpp). The library spends most of
  // a flood's time on each printable character; a run is written into the
  // grid here instead, once the library has shown, by printing the run's
  // first characters itself, that it would print the rest plainly too.
  enum class ScanState : uint8_t { Ground, Escape, EscapeIntermediate, Csi, String, StringEscape };
  struct GlyphProbe {
    std::string_view expect;
    size_t seen = 0;
    int row = -1;
    int first_col = -1;
    bool plain = true;
  };
  void feed_with_text_runs(std::string_view data);
  void scan_control(unsigned char c);
  size_t write_text_run(std::string_view data, size_t start, size_t end);
  bool printed_plainly(std::string_view text);
  bool margins_unset();
  std::string ask_library(std::string_view request);
  bool move_cursor_forward(int row, int col, int count);
  void write_to_parser(std::string_view bytes);

  VTerm* vt_ = nullptr;
  VTermState* state_ = nullptr;
  int rows_ = 1;
  int cols_ = 1;
  ReplySink reply_sink_;
  // The screen is kept here, not in the library's screen layer: scrolling
  // moves where the ring of rows starts instead of copying cells.
  Grid primary_;
  Grid alt_;
  Grid* active_ = &primary_;
  Pen pen_;
  Cell pen_cell_;  // what a glyph written now carries besides its character
  // A row of blank cells in the colours of the last erase (erase_cells).
  std::vector<Cell> blank_row_;
  // A ring of kHistoryLines slots whose strings keep their storage when reused.
  std::vector<std::string> history_;
  size_t history_next_ = 0;
  size_t history_count_ = 0;
  // An unfinished UTF-8 character at the end of the last chunk, held until the
  // rest arrives (the parser would otherwise replace it).
  std::string utf8_tail_;
  // Owned by feed (under the caller's parser lock), like everything above.
  ScanState scan_state_ = ScanState::Ground;
  GlyphProbe* probe_ = nullptr;           // set while printed_plainly watches the library
  std::string* reply_capture_ = nullptr;  // set while ask_library asks it
  // Whether origin mode and left/right margins are off, as the library last
  // said; empty once they may have changed.
  std::optional<bool> margins_unset_;
  // What the library's printing of a run's start last showed of the
  // character set in use (kWitnessedDrawing, kWitnessedPound), kept while it
  // has been given nothing since but printable ASCII, carriage returns and
  // line feeds (none of which changes a set, a mode or its parser's state):
  // a run then needs no witnesses of its own for what is shown already.
  static constexpr uint8_t kWitnessedDrawing = 1, kWitnessedPound = 2;
  uint8_t witnessed_ = 0;
  bool text_runs_ = true;  // off for good if the library ever moved the cursor unexpectedly
  size_t direct_text_cells_ = 0;
  // Width of the glyph the library printed last, which a repeat sequence
  // repeats: it loops for ever on one of no width (none yet, or a lone
  // combining mark), so such a repeat never reaches it.
  int last_glyph_width_ = 0;
};

}  // namespace atb::terminal
