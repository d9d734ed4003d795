#include "broker/terminal/emulator.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace atb::terminal;

TEST(TerminalEmulator, AnswersTerminalQueriesThroughTheReplySink) {
  std::vector<std::string> replies;
  TerminalEmulator e(24, 80, [&](std::string_view r) { replies.emplace_back(r); });
  e.feed("abc\x1b[6n");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], "\x1b[1;4R");
  e.feed("\x1b[c");
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1].rfind("\x1b[?", 0), 0u) << replies[1];
}

TEST(TerminalEmulator, KeepsParserStateBetweenChunks) {
  TerminalEmulator e(2, 10, nullptr);
  e.feed("a\x1b[");
  e.feed("31mb\xE2\x82");
  e.feed("\xAC");
  EXPECT_EQ(e.screen_text(), "ab\xE2\x82\xAC\n\n");
  EXPECT_EQ(e.cell(0, 1).fg, CellColor::named_color(1));
  EXPECT_EQ(e.cell(0, 0).fg, CellColor::named_color(kNamedForeground));
}

// The library repeats the last glyph's width forward, and loops for ever on
// a width of none: no glyph yet, or a lone combining mark.
TEST(TerminalEmulator, ARepeatWithNothingToRepeatDoesNothing) {
  struct Case {
    std::vector<std::string> chunks;
    std::string screen;
  } cases[] = {
      {{"\x1b[b", "x"}, "x"},
      {{"\x1b[3bab"}, "ab"},
      {{"\x1b" "c\x1b[2bz"}, "z"},
      {{"\x1b[", "4", "b", "y"}, "y"},
      {{"\xCC\x81\x1b[2bq"}, "q"},
      {{"x\x1b[3b"}, "xxxx"},
      {{"x", "\x1b[2", "b-"}, "xxx-"},
      {{"ab\r\n\x1b[b"}, "ab\nb"},
  };
  for (const auto& c : cases) {
    TerminalEmulator e(2, 10, nullptr);
    for (const auto& chunk : c.chunks) e.feed(chunk);
    std::string first_rows = e.screen_text();
    while (!first_rows.empty() && first_rows.back() == '\n') first_rows.pop_back();
    EXPECT_EQ(first_rows, c.screen) << c.chunks.front();
  }
}

TEST(TerminalEmulator, ScreenTextTrimsBlanksAndKeepsOneLineFeedPerRow) {
  TerminalEmulator e(4, 6, nullptr);
  e.feed("ab  \r\n\r\n  x");
  EXPECT_EQ(e.screen_text(), "ab\n\n  x\n\n");
}

TEST(TerminalEmulator, ZeroSizeStillHasOneCell) {
  TerminalEmulator e(0, 0, nullptr);
  EXPECT_EQ(e.screen_lines(), 1);
  EXPECT_EQ(e.columns(), 1);
  e.resize(3, 0);
  EXPECT_EQ(e.screen_lines(), 3);
  EXPECT_EQ(e.columns(), 1);
}

// A history line is the row's text without its trailing blanks, whatever
// the row ends with.
TEST(TerminalEmulator, HistoryLinesLoseOnlyTrailingBlanks) {
  struct Case {
    std::string row;
    std::string line;
  } cases[] = {
      {"a b   ", "a b"},
      {"   ", ""},
      {"", ""},
      {"  x", "  x"},
      {"caf\xC3\xA9  ", "caf\xC3\xA9"},
      {"\xE6\x97\xA5", "\xE6\x97\xA5"},  // a wide character and its spacer cell
      {"x\x1b[5C", "x"},                 // cursor moved over blank cells
      {"0123456789", "0123456789"},      // the whole width
      {"\x1b[41m  \x1b[0mz", "  z"},     // coloured blanks before text stay
  };
  for (const auto& c : cases) {
    TerminalEmulator e(1, 10, nullptr);
    e.feed(c.row + "\r\n");
    ASSERT_EQ(e.history_size(), 1u) << c.row;
    EXPECT_EQ(e.history_line(0), c.line) << c.row;
  }
}

TEST(TerminalEmulator, LinesScrolledOffGoToABoundedHistory) {
  TerminalEmulator e(2, 10, nullptr);
  e.feed("one\r\ntwo\r\nthree");
  ASSERT_EQ(e.history_size(), 1u);
  EXPECT_EQ(e.history_line(0), "one");
  EXPECT_EQ(e.screen_text(), "two\nthree\n");
  std::string many;
  for (size_t i = 0; i < TerminalEmulator::kHistoryLines + 50; ++i) many += "l" + std::to_string(i) + "\r\n";
  e.feed(many);
  ASSERT_EQ(e.history_size(), TerminalEmulator::kHistoryLines);
  EXPECT_EQ(e.history_line(TerminalEmulator::kHistoryLines - 1),
            "l" + std::to_string(TerminalEmulator::kHistoryLines + 48));
  EXPECT_EQ(e.history_line(0), "l49");
}

// Erased cells take the background of the pen at the time of the erase,
// whichever erase came before and whatever the width was then.
TEST(TerminalEmulator, ErasedCellsTakeThePensBackgroundOfTheirOwnErase) {
  TerminalEmulator e(3, 4, nullptr);
  const CellColor red = CellColor::named_color(1);
  const CellColor blue = CellColor::named_color(4);
  const CellColor plain = CellColor::named_color(kNamedBackground);
  e.feed("\x1b[41m\x1b[2K");  // row 0 erased in red
  e.feed("\x1b[2;1H\x1b[0mab\x1b[2K");  // row 1 written, then erased plain
  for (int c = 0; c < 4; ++c) {
    EXPECT_EQ(e.cell(0, c).bg, red) << c;
    EXPECT_EQ(e.cell(1, c).bg, plain) << c;
    EXPECT_EQ(e.cell(1, c).ch, U' ') << c;
  }
  // A line feed at the bottom in blue brings a blue row in.
  e.feed("\x1b[3;1H\x1b[44m\n");
  for (int c = 0; c < 4; ++c) EXPECT_EQ(e.cell(2, c).bg, blue) << c;
  // Wider now: an erase in the same colours covers the new columns too.
  e.resize(3, 7);
  e.feed("\x1b[1;1H\x1b[2K");
  for (int c = 0; c < 7; ++c) EXPECT_EQ(e.cell(0, c).bg, blue) << c;
}
