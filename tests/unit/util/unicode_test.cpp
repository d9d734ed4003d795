#include "common/unicode.hpp"

#include <gtest/gtest.h>

namespace atb::unicode {
namespace {

TEST(Unicode, TrimUsesTheWhiteSpaceProperty) {
  EXPECT_EQ(trim("\xe2\x80\x83 a b\t\n\xe3\x80\x80"), "a b");  // em space, ideographic space
  EXPECT_EQ(trim("\xc2\xa0x"), "x");                           // no-break space is white space
  EXPECT_EQ(trim("\xe2\x80\x8bx"), "\xe2\x80\x8bx");           // zero-width space is not
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \xe2\x80\xa8"));
  EXPECT_FALSE(is_blank(" ."));
}

TEST(Unicode, Classes) {
  EXPECT_TRUE(is_alphabetic(U'\u00e9'));
  EXPECT_TRUE(is_alphabetic(U'\u65e5'));
  EXPECT_TRUE(is_numeric(U'\u0663'));  // Arabic-Indic digit
  EXPECT_TRUE(is_numeric(U'\u2163'));  // Roman numeral four (Nl)
  EXPECT_TRUE(is_numeric(U'\u00bd'));  // vulgar fraction (No)
  EXPECT_FALSE(is_alphanumeric(U'-'));
  EXPECT_FALSE(is_alphanumeric(U'_'));
}

TEST(Unicode, FullLowerCasing) {
  EXPECT_EQ(to_lower("ABC \xc3\x89"), "abc \xc3\xa9");
  EXPECT_EQ(to_lower("\xc4\xb0"), "i\xcc\x87");  // capital I with dot becomes two characters
  EXPECT_EQ(to_ascii_lower("AB\xc3\x89"), "ab\xc3\x89");
}

TEST(Unicode, Utf8Validation) {
  EXPECT_TRUE(is_valid_utf8("h\xc3\xa9\xf0\x9f\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xe2\x82"));          // cut short
}

TEST(Unicode, CharBoundaries) {
  std::string s = "a\xc3\xa9z";  // a é z
  EXPECT_EQ(truncate_at_char_boundary(s, 2), "a");
  EXPECT_EQ(truncate_at_char_boundary(s, 3), "a\xc3\xa9");
  EXPECT_EQ(tail_at_char_boundary(s, 2), "z");
  EXPECT_EQ(tail_at_char_boundary(s, 3), "\xc3\xa9z");
  EXPECT_EQ(char_count(s), 3u);
}

}  // namespace
}  // namespace atb::unicode
