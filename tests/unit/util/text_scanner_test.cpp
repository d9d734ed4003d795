// The byte-level escape stripper and lossy decoder against their
// character-at-a-time models: fixed tables of tricky inputs with the texts
// they must give, every short string over an alphabet of the bytes that
// matter, and seeded random strings of escape fragments.
#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <random>
#include <string>
#include <vector>

#include "broker/terminal/utf8_stream.hpp"
#include "broker/util/ansi_strip.hpp"
#include "common/unicode.hpp"
#include "text_scanner_model.hpp"

namespace atb {
namespace {

const std::string E = "\x1b";
const std::string kFFFD = "\xEF\xBF\xBD";

// Makes failure messages readable. The backslash is escaped too, so that a literal backslash
// cannot be mistaken for the start of a byte escape.
std::string printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out;
}

// Every string of length 0..max_len over `alphabet`, each given to `check`.
template <class F>
void for_each_string(const std::vector<std::string>& alphabet, size_t max_len, F&& check) {
  // Works like an odometer: each entry is an index into the alphabet, with the fastest-moving one
  // first.
  std::vector<size_t> digits;
  std::string s;
  for (size_t len = 0; len <= max_len; ++len) {
    digits.assign(len, 0);
    for (;;) {
      s.clear();
      for (size_t d : digits) s += alphabet[d];
      check(s);
      // Adds one and carries. With three letters and length 2, {2,0} wraps to {0,1}. When each
      // position has wrapped, k reaches len and this length is finished; for length 0 that happens
      // right after the empty string has been checked.
      size_t k = 0;
      while (k < len && ++digits[k] == alphabet.size()) digits[k++] = 0;
      if (k == len) break;
    }
  }
}

// Seeded strings built from escape fragments, text and broken UTF-8.
std::vector<std::string> random_fragment_strings(size_t count, uint32_t seed) {
  const std::vector<std::string> pieces = {"a",          "text ",
                                           "\r\n",       E,
                                           E + "[",      E + "]",
                                           E + "(",      E + "[31m",
                                           E + "[0m",    E + "[5C",
                                           E + "[+2C",   E + "[C",
                                           E + "[12",    "C",
                                           "0123456789", ";",
                                           "+",          "\x07",
                                           E + "\\",     E + "]0;",
                                           "\xC3\xA9",   "\xC3",
                                           "\xA9",       "\xE2\x82\xAC",
                                           "\xE2\x82",   "\xF0\x9F\x98\x80",
                                           "\xF0\x9F",   "\xFF",
                                           "\x80",       "\xED\xA0\x80",
                                           "\xC0\xAF",   "\xC2\x9B",
                                           "~",          "#",
                                           "=",          E + E,
                                           "\t",         "[",
                                           "]",          "\\"};
  // The engine's sequence is fixed by the C++ standard but the distributions' is not, so a seed
  // repeats the same strings just with the same standard library.
  std::mt19937 rng(seed);
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<size_t> length(0, 60);
  std::vector<std::string> out;
  for (size_t n = 0; n < count; ++n) {
    std::string s;
    // Picks from 0 to 60 pieces, so an empty string can occur. Adjacent pieces may join into new
    // sequences, such as "\xC3" followed by "\xA9".
    for (size_t k = length(rng); k > 0; --k) s += pieces[pick(rng)];
    out.push_back(std::move(s));
  }
  return out;
}

// -- escape stripping ----------------------------------------------------------

struct StripCase {
  const char* name;
  std::string input;
  std::string expected;
};

// GoogleTest finds this through the argument's namespace and prints the case name, instead of
// dumping the raw contents of the struct.
void PrintTo(const StripCase& c, std::ostream* os) {
  *os << c.name;
}

class StripTricky : public ::testing::TestWithParam<StripCase> {};

// The scanner and the model are both held to the written text. Comparing them with each other
// alone would let an error they share go unnoticed.
TEST_P(StripTricky, GivesTheModelsText) {
  const auto& c = GetParam();
  EXPECT_EQ(strip_ansi_escapes(c.input), c.expected) << printable(c.input);
  EXPECT_EQ(model::strip_ansi_escapes(c.input), c.expected) << printable(c.input);
}

// 64 characters still fit the parameter limit and count as 7. One more zero passes the limit, so
// the 65-character form falls back to a single space.
const std::string k64Digits = std::string(63, '0') + "7";
const std::string k65Digits = std::string(64, '0') + "7";

// A charset sequence swallows one decoded character: all of a valid C3 A9, but just the first byte
// of a cut E2 82, which leaves 82 in the text. A CSI takes in stray bytes, ESC and newlines until
// its final byte, and then a count of 1 applies. The literals are split after some hex escapes
// because a following hex digit, such as C or 1, would otherwise be read as part of the escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, StripTricky,
    ::testing::Values(
        StripCase{"empty", "", ""}, StripCase{"lone_escape", E, ""}, StripCase{"escapes_only", E + E + E, ""},
        StripCase{"charset_names_a_multibyte_char", E + "(\xC3\xA9x", "x"},
        StripCase{"charset_names_an_invalid_byte", E + "(\xC3x", "x"},
        StripCase{"charset_names_an_escape", E + "(" + E + "[1mx", "[1mx"},
        StripCase{"charset_cut_short", "a" + E + "(", "a"},
        StripCase{"charset_names_a_cut_character", E + "(\xE2\x82", "\x82"},
        StripCase{"escape_before_invalid_byte", E + "\xFFz", "\xFFz"},
        StripCase{"escape_before_cut_character", E + "\xE2\x82", "\xE2\x82"},
        StripCase{"escape_before_control", E + "\nx", "\nx"},
        StripCase{"escape_before_space", E + " x", " x"},
        StripCase{"csi_with_invalid_byte_ends_at_final",
                  E + "[\xFF"
                      "C"
                      "x",
                  " x"},
        StripCase{"csi_with_multibyte_param",
                  E + "[\xC3\xA9"
                      "Cx",
                  " x"},
        StripCase{"csi_holds_escape", E + "[1" + E + "Cx", " x"},
        StripCase{"csi_holds_newline", E + "[3\nCx", " x"},
        StripCase{"csi_64_digit_count", E + "[" + k64Digits + "Cx", "       x"},
        StripCase{"csi_65_digit_count", E + "[" + k65Digits + "Cx", " x"},
        StripCase{"csi_plus_63_digits", E + "[+" + std::string(62, '0') + "3Cx", "   x"},
        StripCase{"csi_double_plus", E + "[++3Cx", " x"}, StripCase{"csi_private_mode", E + "[?25lx", "x"},
        StripCase{"csi_count_capped", E + "[2000C", std::string(1024, ' ')},
        StripCase{"csi_uint64_max", E + "[18446744073709551615Cx", std::string(1024, ' ') + "x"},
        StripCase{"csi_just_over_uint64", E + "[18446744073709551616Cx", " x"},
        StripCase{"csi_other_finals", E + "[2J" + E + "[H" + E + "[3Dx" + E + "[@y", "xy"},
        StripCase{"csi_cut_short_after_multibyte", "a" + E + "[\xC3\xA9", "a"},
        StripCase{"osc_escape_escape_backslash", E + "]t" + E + E + "\\x", "x"},
        StripCase{"osc_escape_bel", E + "]t" + E + "\x07x", "x"},
        StripCase{"osc_escape_multibyte_then_bel", E + "]t" + E + "\xC3\xA9\x07x", "x"},
        StripCase{"osc_with_invalid_bytes", E + "]\xFF\xC3\x07x", "x"},
        StripCase{"osc_cut_after_escape", E + "]t" + E, ""},
        StripCase{"osc_st_only_after_escape", E + "]a\\b\x07x", "x"},
        StripCase{"two_char_sequences", E + "7a" + E + "8b" + E + "Mc" + E + "~d", "abcd"},
        StripCase{"c1_bytes_stay",
                  "\x9B"
                  "1m\xC2\x9D",
                  "\x9B"
                  "1m\xC2\x9D"},
        StripCase{"invalid_text_bytes_stay", "a\xFF\xC0\xAF\xED\xA0\x80z", "a\xFF\xC0\xAF\xED\xA0\x80z"},
        StripCase{"multibyte_between_sequences", E + "[1m\xE2\x82\xAC" + E + "[0m\xF0\x9F\x98\x80",
                  "\xE2\x82\xAC\xF0\x9F\x98\x80"},
        StripCase{"tui_line",
                  E + "[2K" + E + "[1G" + E + "[38;5;245m\xE2\x94\x82" + E + "[39m" + E + "[3C> hi",
                  "\xE2\x94\x82   > hi"}),
    [](const auto& info) { return std::string(info.param.name); });

// Holds a piece for each turn the stripper can take: introducers, a final byte, a digit, the plus
// sign, both title endings and plain text. C3 and A9 are invalid alone but form a valid character
// when they meet, and FF is never valid in UTF-8.
const std::vector<std::string> kStripAlphabet = {
    E, "[", "]", "(", "C", "5", "+", "\x07", "\\", "a", "\xC3", "\xA9", "\xE2\x82\xAC", "\xFF"};

TEST(StripScanner, MatchesTheModelOnEveryShortString) {
  size_t checked = 0, mismatches = 0;
  // Fourteen pieces up to length 5 make 579,195 strings, so adding a piece or raising the length
  // slows this test sharply.
  for_each_string(kStripAlphabet, 5, [&](const std::string& s) {
    ++checked;
    std::string got = strip_ansi_escapes(s), want = model::strip_ansi_escapes(s);
    // The counter moves on mismatches alone, thanks to the order of the two conditions. The first
    // five are printed, and the rest show up in the total below.
    if (got != want && ++mismatches <= 5) {
      ADD_FAILURE() << printable(s) << ": got " << printable(got) << ", model " << printable(want);
    }
  });
  EXPECT_EQ(mismatches, 0u) << "of " << checked;
}

TEST(StripScanner, MatchesTheModelOnRandomFragments) {
  for (const auto& s : random_fragment_strings(20000, 12345)) {
    // Stops at the first difference. These strings reach lengths that the exhaustive test cannot,
    // such as parameters of more than 64 digits.
    ASSERT_EQ(strip_ansi_escapes(s), model::strip_ansi_escapes(s)) << printable(s);
  }
}

// -- lossy decoding -------------------------------------------------------------

const std::vector<std::string> kUtf8Alphabet = {"a",    "\x80", "\x9F", "\xA0", "\xBF", "\xC2",
                                                "\xE0", "\xED", "\xEF", "\xF0", "\xF4", "\xFF"};

// The alphabet holds lead bytes with special rules and continuation bytes at the edges of their
// ranges. A0 is the lowest second byte after E0 and 9F the highest after ED, so both sides of
// these limits are tried. Each string is decoded twice, once with an incomplete tail kept back and
// once with it replaced.
TEST(LossyDecoder, MatchesTheModelOnEveryShortString) {
  size_t mismatches = 0;
  for_each_string(kUtf8Alphabet, 5, [&](const std::string& s) {
    for (bool keep : {false, true}) {
      // The two starting values differ on purpose: if neither decoder wrote its tail length, the
      // comparison would still fail.
      size_t got_tail = 99, want_tail = 77;
      std::string got = unicode::decode_utf8_lossy(s, keep, &got_tail);
      std::string want = model::decode_utf8_lossy(s, keep, &want_tail);
      if ((got != want || got_tail != want_tail) && ++mismatches <= 5) {
        ADD_FAILURE() << printable(s) << " keep=" << keep << ": got " << printable(got) << " tail "
                      << got_tail << ", model " << printable(want) << " tail " << want_tail;
      }
    }
  });
  EXPECT_EQ(mismatches, 0u);
}

// The rows put the first non-ASCII byte at offsets 0, 7, 8, 15 and 16, around the edges of 8- and
// 16-byte blocks, where a decoder that copies ASCII in blocks has to switch to single bytes.
TEST(LossyDecoder, AsciiRunsAroundBrokenSequences) {
  struct Case {
    std::string bytes;
    std::string text;
    size_t tail;  // with the incomplete tail kept
  };
  // Exactly 15 characters long, so a following byte falls on the last place of a 16-byte block.
  const std::string ascii15 = "fifteen chars..";
  const Case cases[] = {
      {ascii15 + "\xE2\x82\xAC" + ascii15, ascii15 + "\xE2\x82\xAC" + ascii15, 0},
      {ascii15 + "\xFF" + ascii15 + "\xFF", ascii15 + kFFFD + ascii15 + kFFFD, 0},
      {ascii15 + "x" + "\xF0\x9F\x98", ascii15 + "x", 3},
      {std::string(8, 'a') + "\xC3", std::string(8, 'a'), 1},
      {std::string(7, 'a') + "\xC3\xA9" + std::string(9, 'b'),
       std::string(7, 'a') + "\xC3\xA9" + std::string(9, 'b'), 0},
      {"\xE0\x80" + std::string(8, 'c'), kFFFD + kFFFD + std::string(8, 'c'), 0},
  };
  for (const auto& c : cases) {
    // Starts at a value that no row expects, so a tail length left unwritten is noticed.
    size_t tail = 99;
    EXPECT_EQ(unicode::decode_utf8_lossy(c.bytes, true, &tail), c.text) << printable(c.bytes);
    EXPECT_EQ(tail, c.tail) << printable(c.bytes);
    // The model accepts a null tail pointer; the text must be the same without it.
    EXPECT_EQ(model::decode_utf8_lossy(c.bytes, true, nullptr), c.text) << printable(c.bytes);
  }
}

// However the stream is cut, the decoded text is that of the whole stream.
TEST(LossyDecoder, StreamDecodingIsIndependentOfWhereChunksAreCut) {
  // The streams mix valid characters of two, three and four bytes with a cut sequence, a
  // surrogate, a value above the Unicode range and overlong bytes. Two of them end in the middle
  // of a character, so the end of the stream is tested as well.
  const std::vector<std::string> streams = {
      "a\xE2\x82\xAC"
      "b\xF0\x9F\x98\x80"
      "c",
      "\xE2\x82x\xFF\xC3\xA9\xED\xA0\x80\xF4\x90\x80\x80",
      "ok \xC3",
      "\xF0\x9F\x98",
      std::string(20, 'z') + "\xE2\x94\x82" + std::string(9, 'y') + "\xC0\xAF",
  };
  for (const auto& s : streams) {
    // Decoded without keeping the tail, because flush at the end of a stream must also turn an
    // unfinished character into a replacement.
    const std::string whole = model::decode_utf8_lossy(s, false, nullptr);
    // Two cuts with a <= b split the stream into three chunks. Equal or outermost cuts give empty
    // chunks, which must not disturb the bytes held back from an earlier one.
    for (size_t a = 0; a <= s.size(); ++a) {
      for (size_t b = a; b <= s.size(); ++b) {
        // A fresh decoder for each pair of cuts, since it carries unfinished bytes from one call
        // to the next.
        terminal::Utf8StreamDecoder d;
        std::string got = d.decode(std::string_view(s).substr(0, a));
        got += d.decode(std::string_view(s).substr(a, b - a));
        got += d.decode(std::string_view(s).substr(b));
        // Must follow the last chunk: a stream ending in C3 gives its replacement character here,
        // not in decode.
        got += d.flush();
        ASSERT_EQ(got, whole) << printable(s) << " cut at " << a << "," << b;
        // After the flush no byte may be left over to leak into later text.
        ASSERT_TRUE(d.pending().empty());
      }
    }
  }
}

// -- character helpers ------------------------------------------------------------

TEST(CharScanning, NextCharAndLengthsMatchTheModel) {
  size_t mismatches = 0;
  for_each_string(kUtf8Alphabet, 4, [&](const std::string& s) {
    // Two cursors run side by side, one for each implementation, and must agree after each step.
    size_t a = 0, b = 0, count = 0;
    while (a < s.size()) {
      // Saved before the call, because next_char moves the cursor it is given and the length is
      // checked against the old position.
      size_t at = a;
      char32_t got = unicode::next_char(s, a);
      char32_t want = model::next_char(s, b);
      size_t len = unicode::char_length_at(s, at);
      if ((got != want || a != b || len != a - at) && ++mismatches <= 5) {
        ADD_FAILURE() << printable(s) << " at " << at;
      }
      // An invalid byte counts as one character, which is what char_count is compared with below.
      ++count;
    }
    bool valid = true;
    // Text is valid when the model finds a well-formed sequence at each step up to the end. One
    // zero length settles the matter.
    for (size_t p = 0; p < s.size();) {
      char32_t cp;
      size_t n = model::sequence_length(s, p, &cp);
      if (n == 0) {
        valid = false;
        break;
      }
      p += n;
    }
    if (unicode::is_valid_utf8(s) != valid && ++mismatches <= 5) ADD_FAILURE() << "valid " << printable(s);
    if (unicode::char_count(s) != count && ++mismatches <= 5) ADD_FAILURE() << "count " << printable(s);
  });
  EXPECT_EQ(mismatches, 0u);
}

TEST(CharScanning, AsciiPrefixLength) {
  // The prefix ends at the first byte of 0x80 or above, whether or not that byte starts a valid
  // character. The last row gives its length explicitly because it contains a NUL, which counts as
  // ASCII just like 0x7F.
  const struct {
    std::string text;
    size_t length;
  } cases[] = {{"", 0},
               {"abc", 3},
               {"\xC3\xA9", 0},
               {"abcdefg\xC3", 7},
               {"abcdefgh\xC3", 8},
               {"abcdefghi\x80", 9},
               {std::string(17, 'x'), 17},
               {std::string(16, 'x') + "\xFF" + "abc", 16},
               {std::string("\x7F\x00\x01", 3) + "\x80", 3}};
  for (const auto& c : cases) EXPECT_EQ(unicode::ascii_prefix_length(c.text), c.length) << printable(c.text);
}

TEST(CharScanning, WhiteSpaceAgreesWithIcuForEveryCodePoint) {
  // Runs over surrogate values too, although they cannot occur in valid UTF-8, so the function
  // must have an answer for any value in the range.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    ASSERT_EQ(unicode::is_whitespace(c), u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE))
        << std::hex << static_cast<uint32_t>(c);
  }
}

// ASCII is answered without ICU, which is loaded for the first character beyond it.
TEST(CharScanning, LettersAndDigitsAgreeWithIcuForEveryCodePoint) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const auto type = u_charType(static_cast<UChar32>(c));
    // Covers decimal digits, letter numbers such as the Roman numeral Ⅷ and other numbers such as
    // ½, not just 0 to 9.
    const bool numeric = type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
    ASSERT_EQ(unicode::is_alphabetic(c), u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC))
        << std::hex << static_cast<uint32_t>(c);
    ASSERT_EQ(unicode::is_numeric(c), numeric) << std::hex << static_cast<uint32_t>(c);
  }
}

TEST(CharScanning, TrimAndLowerCaseAcrossAsciiAndBeyond) {
  // Includes NUL and the other controls, which must pass through unchanged and must not end the
  // string early.
  std::string all_ascii;
  for (int c = 0; c < 0x80; ++c) all_ascii.push_back(static_cast<char>(c));
  std::string lowered = all_ascii;
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  EXPECT_EQ(unicode::to_lower(all_ascii), lowered);
  // Holds each byte value once. The bytes from 0x80 up do not form valid text, and to_ascii_lower
  // has to leave them alone instead of replacing them.
  std::string all_bytes;
  for (int c = 0; c < 0x100; ++c) all_bytes.push_back(static_cast<char>(c));
  std::string bytes_lowered = all_bytes;
  for (char& c : bytes_lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  for (size_t from = 0; from < 8; ++from) {  // every alignment of the eight-byte steps
    // Dropping up to seven leading bytes shifts the letters against the block edges, so each
    // letter is met at different places within a block.
    EXPECT_EQ(unicode::to_ascii_lower(all_bytes.substr(from)), bytes_lowered.substr(from));
  }
  EXPECT_EQ(unicode::to_lower("KIND: Continuity"), "kind: continuity");
  // The lower-case form is a plain ASCII k, so three bytes shrink to one and the output cannot be
  // assumed to have the input's length.
  EXPECT_EQ(unicode::to_lower("\xE2\x84\xAA"
                              "IND"),
            "kind");                                         // Kelvin sign
  // Sigma becomes the final form ς because a letter precedes it and none follows. The ASCII part
  // must therefore still be visible as context when the rest is lowered.
  EXPECT_EQ(unicode::to_lower("AB\xCE\xA3"), "ab\xCF\x82");  // final sigma after ASCII
  // Unlike to_ascii_lower, this function decodes the text, so an invalid byte comes out as U+FFFD.
  EXPECT_EQ(unicode::to_lower("A\xFF"
                              "B"),
            "a" + kFFFD + "b");  // invalid byte replaced

  EXPECT_EQ(unicode::trim(" \t\r\n\v\f x y \t\r\n\v\f "), "x y");
  EXPECT_EQ(unicode::trim("\xC2\xA0 x \xC2\x85"), "x");              // NBSP, NEL
  EXPECT_EQ(unicode::trim("\x1Fx\x1F"), "\x1Fx\x1F");                // unit separator is not space
  EXPECT_EQ(unicode::trim_end("x \xE3\x80\x80 \xE3\x80\x80"), "x");  // ideographic spaces
  // A0 is a no-break space as a code point, but alone it is just a broken byte. Trimming from the
  // end must decode whole characters and not test single bytes.
  EXPECT_EQ(unicode::trim_end("x\xA0"), "x\xA0");                    // a stray continuation byte stays
  // The space goes, and trimming then stops at the broken byte.
  EXPECT_EQ(unicode::trim_end("x\x80 "), "x\x80");
}

}  // namespace
}  // namespace atb
