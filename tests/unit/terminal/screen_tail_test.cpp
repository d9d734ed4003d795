/*
 * Draws terminal byte streams into a small emulator and checks the plain text that
 * last_screen_lines returns under a byte limit. The table feeds a new emulator per case through
 * tail_of, while the alternate screen test keeps one emulator, because its last result depends on
 * the history left from earlier feeds.
 */
#include "broker/terminal/screen_tail.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace atb::terminal;

namespace {

// With the default six rows, the eight-line case pushes "one" and "two" into the scrollback, so it
// needs both history and screen.
std::string tail_of(const std::string& drawn, size_t max_bytes = 2000, uint16_t rows = 6, uint16_t cols = 40) {
  TerminalEmulator e(rows, cols, nullptr);
  e.feed(drawn);
  return last_screen_lines(e, max_bytes);
}

TEST(LastScreenLines, LinesAsTheScreenShowsThem) {
  struct Case {
    const char* name;
    std::string drawn;
    size_t max_bytes;
    std::string want;
  };
  // The limit counts bytes, line breaks included: "second\nthird" is exactly 12, so "first" is
  // dropped whole. Only when the last line alone is too long is it cut, from its front.
  const Case cases[] = {
      {"blanks drawn as cursor moves", "Unable\x1b[1Cto\x1b[1Cconnect\x1b[3Cnow", 2000, "Unable to connect   now"},
      {"padding lines dropped, indent kept", "\r\n\r\n   \r\n  reason: gone   \r\n\r\n", 2000, "  reason: gone"},
      {"lines scrolled off come first", "one\r\ntwo\r\nthree\r\nfour\r\nfive\r\nsix\r\nseven\r\neight", 2000,
       "one\ntwo\nthree\nfour\nfive\nsix\nseven\neight"},
      {"whole lines within the bound", "first\r\nsecond\r\nthird", 12, "second\nthird"},
      {"a long last line keeps its end", "abcdefghij", 4, "ghij"},
      {"a cut inside a character moves forward", "x\xC3\xA9y", 3, "\xC3\xA9y"},
      {"text written over", "wrong\rright", 2000, "right"},
      {"nothing shown", "", 2000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tail_of(c.drawn, c.max_bytes), c.want);
  }
}

TEST(LastScreenLines, TheAlternateScreenShowsOnlyItself) {
  TerminalEmulator e(3, 20, nullptr);
  e.feed("a\r\nb\r\nc\r\nd\r\n");  // "a" and "b" scroll off
  e.feed("\x1b[?1049h\x1b[2J\x1b[Hfull screen");
  EXPECT_EQ(last_screen_lines(e, 2000), "full screen");
  e.feed("\x1b[?1049l");
  EXPECT_EQ(last_screen_lines(e, 2000), "a\nb\nc\nd");
}

}  // namespace
