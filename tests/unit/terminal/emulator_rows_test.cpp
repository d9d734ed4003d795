// The screen's rows and its history against the library's own screen layer:
// after many scrolls the ring of rows has turned to every position, so text,
// wide characters, wrapping and scrolling regions meet its seam in each case.

#include <vterm.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "broker/terminal/emulator.hpp"
#include "common/unicode.hpp"

namespace atb::terminal {
namespace {

// One line as the emulator's history keeps it: every cell's first character
// (the right half of a wide one and an erased cell are blanks), trailing blanks dropped.
std::string line_text(const std::vector<char32_t>& chars) {
  std::string out;
  for (char32_t c : chars) unicode::append_utf8(out, c);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

char32_t reference_char(uint32_t c) {
  return c == 0 || c == static_cast<uint32_t>(-1) ? U' ' : static_cast<char32_t>(c);
}

// The library's screen layer, with its lines scrolled off kept as text.
class Reference {
 public:
  Reference(int rows, int cols) : rows_(rows), cols_(cols) {
    vt_ = vterm_new(rows, cols);
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_enable_altscreen(screen_, 1);
    callbacks_.sb_pushline = &Reference::push_line;
    vterm_screen_set_callbacks(screen_, &callbacks_, this);
    vterm_screen_reset(screen_, 1);
  }
  ~Reference() { vterm_free(vt_); }
  Reference(const Reference&) = delete;
  Reference& operator=(const Reference&) = delete;

  void feed(std::string_view bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }
  char32_t cell(int row, int col) const {
    VTermScreenCell c{};
    vterm_screen_get_cell(screen_, VTermPos{row, col}, &c);
    return reference_char(c.chars[0]);
  }
  std::string row_text(int row) const {
    std::vector<char32_t> chars;
    for (int col = 0; col < cols_; ++col) chars.push_back(cell(row, col));
    return line_text(chars);
  }
  const std::vector<std::string>& history() const { return history_; }
  int rows() const { return rows_; }
  int cols() const { return cols_; }

 private:
  static int push_line(int cols, const VTermScreenCell* cells, void* user) {
    std::vector<char32_t> chars;
    for (int i = 0; i < cols; ++i) chars.push_back(reference_char(cells[i].chars[0]));
    static_cast<Reference*>(user)->history_.push_back(line_text(chars));
    return 1;
  }

  int rows_, cols_;
  VTerm* vt_ = nullptr;
  VTermScreen* screen_ = nullptr;
  VTermScreenCallbacks callbacks_{};
  std::vector<std::string> history_;
};

std::string numbered_lines(int from, int count, const std::string& end = "\r\n") {
  std::string out;
  for (int i = from; i < from + count; ++i) out += "line " + std::to_string(i) + " of the flood" + end;
  return out;
}

std::string times(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct RowsCase {
  const char* name;
  std::string stream;
};

std::vector<RowsCase> rows_cases() {
  const std::string wide = "\xE6\x97\xA5\xE6\x9C\xAC";  // two wide characters
  const std::string long_line(70, 'x');
  return {
      {"many scrolls", numbered_lines(0, 137)},
      {"lines longer than a row wrap as the ring turns", times(long_line + "tail\r\n", 23)},
      {"a wide character in the last column wraps onto the next row",
       times(std::string(39, 'a') + wide + "b\r\n", 17) + times(std::string(38, 'c') + wide + "\r\n", 5)},
      {"wide characters on every line", times(wide + " " + wide + wide + "\r\n", 29)},
      {"a scrolling region below a fixed top line", numbered_lines(0, 11) + "\x1b[3;9r\x1b[9;1H" +
                                                        numbered_lines(100, 13) + "\x1b[r" +
                                                        numbered_lines(200, 7)},
      {"a scrolling region from the top", numbered_lines(0, 9) + "\x1b[1;7r\x1b[7;1H" +
                                              numbered_lines(50, 15) + "\x1b[r\x1b[12;1H" +
                                              numbered_lines(70, 5)},
      {"reverse index at the top of the screen and of a region",
       numbered_lines(0, 15) + "\x1b[H\x1bM\x1bMtop\x1b[4;10r\x1b[4;1H\x1bMregion\x1b[r" +
           numbered_lines(30, 14)},
      {"lines inserted and deleted",
       numbered_lines(0, 13) + "\x1b[5;1H\x1b[3L\x1b[8;1H\x1b[2M" + "\x1b[12;1H" + numbered_lines(40, 9)},
      {"scrolls up and down by count",
       numbered_lines(0, 14) + "\x1b[3S\x1b[2T\x1b[12;1Hafter" + numbered_lines(60, 5)},
      {"the alternate screen after the ring turned", numbered_lines(0, 17) + "\x1b[?1049h" +
                                                         numbered_lines(100, 15) + "\x1b[?1049l" +
                                                         numbered_lines(200, 4)},
      {"erased lines at the seam", numbered_lines(0, 19) + "\x1b[3;1H\x1b[K\x1b[J" + numbered_lines(80, 6)},
  };
}

// The emulator's screen and history match the library's own, whatever the chunk sizes.
TEST(EmulatorRows, EveryCaseMatchesTheLibrarysScreenLayer) {
  constexpr int kRows = 12, kCols = 40;
  for (const auto& c : rows_cases()) {
    for (size_t chunk : {size_t{1}, size_t{5}, size_t{64}, c.stream.size()}) {
      const std::string what = std::string(c.name) + ", chunks of " + std::to_string(chunk);
      TerminalEmulator e(kRows, kCols, nullptr);
      Reference ref(kRows, kCols);
      // The library's decoder would replace a character cut at a chunk's
      // end: the reference takes the stream whole.
      ref.feed(c.stream);
      for (size_t at = 0; at < c.stream.size(); at += chunk)
        e.feed(std::string_view(c.stream).substr(at, chunk));
      for (int row = 0; row < kRows; ++row) {
        ASSERT_EQ(e.screen_row(row).size(), static_cast<size_t>(kCols)) << what;
        for (int col = 0; col < kCols; ++col) {
          ASSERT_EQ(e.cell(row, col).ch, ref.cell(row, col)) << what << ": cell " << row << "," << col;
          ASSERT_EQ(e.screen_row(row)[static_cast<size_t>(col)].ch, ref.cell(row, col)) << what;
        }
      }
      std::vector<std::string> history;
      for (size_t i = 0; i < e.history_size(); ++i) history.push_back(e.history_line(i));
      EXPECT_EQ(history, ref.history()) << what;
    }
  }
}

// A resize after the ring has turned keeps the lines in their order: the
// cursor's line stays on screen and the lines above it go to the history.
TEST(EmulatorRows, AResizeAfterManyScrollsKeepsTheLinesInOrder) {
  TerminalEmulator e(5, 30, nullptr);
  e.feed(numbered_lines(0, 8, "\r\n") + "last");
  ASSERT_EQ(e.screen_text(),
            "line 4 of the flood\nline 5 of the flood\nline 6 of the flood\n"
            "line 7 of the flood\nlast\n");
  e.resize(3, 30);
  EXPECT_EQ(e.screen_text(), "line 6 of the flood\nline 7 of the flood\nlast\n");
  ASSERT_EQ(e.history_size(), 6u);
  EXPECT_EQ(e.history_line(4), "line 4 of the flood");
  EXPECT_EQ(e.history_line(5), "line 5 of the flood");
  e.resize(6, 30);
  e.feed("\r\nnext");
  EXPECT_EQ(e.screen_text(), "line 6 of the flood\nline 7 of the flood\nlast\nnext\n\n\n");
  e.feed("\r\n\r\n\r\nend");
  EXPECT_EQ(e.screen_text(), "line 7 of the flood\nlast\nnext\n\n\nend\n");
  ASSERT_EQ(e.history_size(), 7u);
  EXPECT_EQ(e.history_line(6), "line 6 of the flood");
}

}  // namespace
}  // namespace atb::terminal
