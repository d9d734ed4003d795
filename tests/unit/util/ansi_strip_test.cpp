/*
 * Feeds strings with terminal escape sequences to strip_ansi_escapes and compares the text that
 * remains. A table covers colours, cursor-forward, titles, charset selection and input cut off
 * inside a sequence, and a separate test bounds the spaces that one cursor-forward can add.
 */
#include "broker/util/ansi_strip.hpp"

#include <gtest/gtest.h>

namespace atb {
namespace {

// The name becomes the test's suffix, so it must be unique and made of letters, digits and
// underscores.
struct StripCase {
  const char* name;
  std::string input;
  std::string expected;
};

class StripAnsi : public ::testing::TestWithParam<StripCase> {};

TEST_P(StripAnsi, Strips) {
  EXPECT_EQ(strip_ansi_escapes(GetParam().input), GetParam().expected);
}

const std::string E = "\x1b";

// Cursor-forward turns into spaces so that columns stay apart. A missing count means 1 and an
// explicit 0 adds none. A count that does not parse, such as `1;2`, `-3` or one too big for 64
// bits, also falls back to 1, while a single leading plus is accepted. ESC P is dropped as a
// two-character sequence, so its data stays in the text.
INSTANTIATE_TEST_SUITE_P(
    Cases, StripAnsi,
    ::testing::Values(StripCase{"sgr", E + "[31mred" + E + "[0m", "red"},
                      StripCase{"forward5", "a" + E + "[5Cb", "a     b"},
                      StripCase{"forward_default", "a" + E + "[Cb", "a b"},
                      StripCase{"forward_zero", "a" + E + "[0Cb", "ab"},
                      StripCase{"forward_two_params", "a" + E + "[1;2Cb", "a b"},
                      StripCase{"forward_negative", "a" + E + "[-3Cb", "a b"},
                      StripCase{"forward_plus", "a" + E + "[+2Cb", "a  b"},
                      StripCase{"forward_lone_plus", "a" + E + "[+Cb", "a b"},
                      StripCase{"forward_overflow", "a" + E + "[99999999999999999999999Cb", "a b"},
                      StripCase{"osc_bel", E + "]0;title\x07text", "text"},
                      StripCase{"osc_st", E + "]0;title" + E + "\\text", "text"},
                      StripCase{"osc_escape_other", E + "]0;t" + E + "x more\x07text", "text"},
                      StripCase{"charset", E + "(Bx", "x"}, StripCase{"two_char", E + "=x", "x"},
                      StripCase{"below_zero", E + "#8", "#8"},
                      // A CSI ends at any final byte 0x40-0x7E, the tilde included.
                      StripCase{"tilde_final", E + "[2~rest", "rest"},
                      StripCase{"bracket_final", E + "[1]x", "x"},
                      StripCase{"double_escape", E + E + "[1mx", "x"},
                      StripCase{"controls_stay", "a\r\n\t\b\x07z", "a\r\n\t\b\x07z"},
                      StripCase{"tail_escape", "ab" + E, "ab"}, StripCase{"tail_csi", "ab" + E + "[12", "ab"},
                      StripCase{"tail_osc", "ab" + E + "]0;ti", "ab"},
                      StripCase{"dcs", E + "Pdata" + E + "\\x", "datax"},
                      StripCase{"c1_csi_stays",
                                "a\xc2\x9b"
                                "1mb",
                                "a\xc2\x9b"
                                "1mb"},
                      StripCase{"escape_non_ascii", E + "\xc3\xa9x", "\xc3\xa9x"},
                      StripCase{"plain", "hello w\xc3\xb6rld", "hello w\xc3\xb6rld"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StripAnsiBounds, CursorForwardIsCapped) {
  // This is the largest 64-bit value, so it parses and is cut to 1024 instead of falling back to
  // 1. The two extra bytes are the letters around it.
  std::string out = strip_ansi_escapes("a" + E + "[18446744073709551615Cb");
  EXPECT_EQ(out.size(), 1024u + 2u);
  EXPECT_EQ(out.front(), 'a');
  EXPECT_EQ(out.back(), 'b');
}

}  // namespace
}  // namespace atb
