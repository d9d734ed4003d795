/*
 * Feeds bytes to an emulator, takes a snapshot and compares its plain and ANSI renderings with
 * exact strings. The ANSI form must redraw the screen from any earlier state, so it starts with
 * kPrelude, places the rows by position and ends by putting the cursor back.
 */
#include "broker/terminal/snapshot.hpp"

#include <gtest/gtest.h>

using namespace atb::terminal;

namespace {

// The emulator is destroyed on return, so the snapshot must hold its own copy of what the
// renderers read.
ScreenSnapshot snapshot_of(uint16_t rows, uint16_t cols, std::string_view bytes) {
  TerminalEmulator emulator(rows, cols, nullptr);
  emulator.feed(bytes);
  return snapshot_emulator(emulator);
}

const std::string kPrelude = "\x1b[0m\x1b[H\x1b[2J";

}  // namespace

TEST(ScreenSnapshot, RendersPlainAndAnsiByteForByte) {
  struct Case {
    const char* name;
    uint16_t rows, cols;
    std::string input;
    std::string plain;
    std::string ansi;
  };
  // Plain text drops blanks at a row's end, but ANSI output writes them: "ab" in three columns
  // becomes "ab ". A style starts from a reset and is closed before default cells or the final
  // cursor move. A wide character's second cell is a space in plain text and is skipped in ANSI,
  // where the terminal advances two columns itself.
  const Case cases[] = {
      {"two letters", 2, 3, "ab", "ab\n\n", kPrelude + "\x1b[1;1Hab \x1b[2;1H   \x1b[1;3H"},
      {"bold red then default", 1, 3, "\x1b[1;31mX\x1b[0mY", "XY\n",
       kPrelude + "\x1b[1;1H\x1b[0;1;31mX\x1b[0mY \x1b[1;3H"},
      {"true colour", 1, 2, "\x1b[38;2;1;2;3mZ", "Z\n",
       kPrelude + "\x1b[1;1H\x1b[0;38;2;1;2;3mZ\x1b[0m \x1b[1;2H"},
      {"indexed and bright background", 1, 2, "\x1b[38;5;200;103mQ\x1b[0m", "Q\n",
       kPrelude + "\x1b[1;1H\x1b[0;38;5;200;103mQ\x1b[0m \x1b[1;2H"},
      {"underline and inverse", 1, 2, "\x1b[4;7mU\x1b[0m", "U\n",
       kPrelude + "\x1b[1;1H\x1b[0;4;7mU\x1b[0m \x1b[1;2H"},
      {"italic only changes nothing", 1, 2, "\x1b[3mI", "I\n", kPrelude + "\x1b[1;1HI \x1b[1;2H"},
      {"last cell styled", 1, 2, "a\x1b[32mb", "ab\n", kPrelude + "\x1b[1;1Ha\x1b[0;32mb\x1b[0m\x1b[1;2H"},
      {"wide character", 1, 4,
       "\xE4\xB8\xAD"
       "x",
       "\xE4\xB8\xAD x\n",
       kPrelude + "\x1b[1;1H\xE4\xB8\xAD"
                  "x \x1b[1;4H"},
  };
  for (const auto& c : cases) {
    auto snap = snapshot_of(c.rows, c.cols, c.input);
    EXPECT_EQ(render_plain(snap), c.plain) << c.name;
    EXPECT_EQ(render_ansi(snap), c.ansi) << c.name;
  }
}

TEST(ScreenSnapshot, RecordsSizeAndOneBasedCursor) {
  auto snap = snapshot_of(3, 5, "");
  EXPECT_EQ(snap.screen_lines, 3);
  EXPECT_EQ(snap.columns, 5);
  EXPECT_EQ(snap.cursor_row, 1);
  EXPECT_EQ(snap.cursor_col, 1);
  snap = snapshot_of(3, 5, "\x1b[2;4H");
  EXPECT_EQ(snap.cursor_row, 2);
  EXPECT_EQ(snap.cursor_col, 4);
  // A cursor reported as 0 is written as 1.
  snap.cursor_row = 0;
  snap.cursor_col = 0;
  // The first row is also placed with this sequence, so only the last six bytes, its full length,
  // prove where the cursor ends.
  EXPECT_EQ(render_ansi(snap).substr(render_ansi(snap).size() - 6), "\x1b[1;1H");
}
