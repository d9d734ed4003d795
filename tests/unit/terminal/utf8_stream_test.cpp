#include "broker/terminal/utf8_stream.hpp"

#include <gtest/gtest.h>

using atb::terminal::Utf8StreamDecoder;

namespace {
const std::string kFFFD = "\xEF\xBF\xBD";
}

TEST(Utf8StreamDecoder, JoinsCharactersSplitAcrossChunks) {
  Utf8StreamDecoder d;
  // "a€b" with the euro sign (E2 82 AC) split after its first byte.
  EXPECT_EQ(d.decode("a\xE2"), "a");
  EXPECT_EQ(d.pending(), "\xE2");
  EXPECT_EQ(d.decode("\x82\xAC"
                     "b"),
            "\xE2\x82\xAC"
            "b");
  EXPECT_EQ(d.pending(), "");
  // Four bytes delivered one at a time.
  EXPECT_EQ(d.decode("\xF0"), "");
  EXPECT_EQ(d.decode("\x9F"), "");
  EXPECT_EQ(d.decode("\x98"), "");
  EXPECT_EQ(d.decode("\x80"), "\xF0\x9F\x98\x80");
}

TEST(Utf8StreamDecoder, ReplacesInvalidBytes) {
  struct Case {
    std::string chunk;
    std::string text;
    std::string pending;
  };
  const Case cases[] = {
      {"\xFF", kFFFD, ""},
      {"a\xFF"
       "b",
       "a" + kFFFD + "b", ""},
      {"\x80\x80", kFFFD + kFFFD, ""},
      {"\xE2\x82"
       "x",
       kFFFD + "x", ""},                            // maximal subpart: one replacement for E2 82
      {"\xED\xA0\x80", kFFFD + kFFFD + kFFFD, ""},  // surrogates are ill-formed byte by byte
      {"\xC0\xAF", kFFFD + kFFFD, ""},
      {"\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD, ""},
      {"ok\xE2\x82", "ok", "\xE2\x82"},
  };
  for (const auto& c : cases) {
    Utf8StreamDecoder d;
    EXPECT_EQ(d.decode(c.chunk), c.text);
    EXPECT_EQ(d.pending(), c.pending);
  }
}

TEST(Utf8StreamDecoder, FlushReplacesAnUnfinishedTail) {
  Utf8StreamDecoder d;
  EXPECT_EQ(d.decode("x\xE2\x82"), "x");
  EXPECT_EQ(d.decode(""), "");  // an empty chunk keeps the tail
  EXPECT_EQ(d.pending(), "\xE2\x82");
  EXPECT_EQ(d.flush(), kFFFD);
  EXPECT_EQ(d.flush(), "");
  EXPECT_EQ(d.decode(""), "");
}
