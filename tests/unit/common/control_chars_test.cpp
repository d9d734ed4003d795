#include <gtest/gtest.h>

#include "common/control_chars.hpp"

namespace {

using namespace atb::text;

TEST(ControlChars, FoundRemovedAndEscaped) {
  struct Case {
    std::string raw;
    bool has;
    std::string removed;  // keeping line feed and tab
    std::string escaped;
  } cases[] = {
      {"plain name", false, "plain name", "plain name"},
      {std::string("a\0b", 3), true, "ab", "a\\x00b"},
      {"a\nb\tc\rd", true, "a\nb\tcd", "a\\x0ab\\x09c\\x0dd"},
      {"\x1b[2J\x1b]0;t\x07", true, "[2J]0;t", "\\x1b[2J\\x1b]0;t\\x07"},
      {"del\x7f", true, "del", "del\\x7f"},
      {"csi\u009b1m", true, "csi1m", "csi\\u009b1m"},
      {"\u0080\u009f", true, "", "\\u0080\\u009f"},
      {std::string("raw\x9b"
                   "x"),
       true, "rawx", "raw\\x9bx"},
      // Bytes that are no UTF-8 are shown, not passed on (some terminals act on them).
      {std::string("bad\xff\xc3("), false, std::string("bad\xff\xc3("), "bad\\xff\\xc3("},
      {"\u00a0caf\u00e9 \u3042", false, "\u00a0caf\u00e9 \u3042", "\u00a0caf\u00e9 \u3042"},
      {"back\\slash", false, "back\\slash", "back\\\\slash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.escaped);
    EXPECT_EQ(has_control_chars(c.raw), c.has);
    EXPECT_EQ(remove_control_chars(c.raw, "\n\t"), c.removed);
    EXPECT_EQ(escape_control_chars(c.raw), c.escaped);
    EXPECT_FALSE(has_control_chars(escape_control_chars(c.raw)));
  }
  EXPECT_EQ(remove_control_chars("a\nb\tc"), "abc");
}

}  // namespace
