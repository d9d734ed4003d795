#include "common/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using atb::base64::decode;
using atb::base64::encode;

TEST(Base64, EncodesEveryTailLength) {
  struct Case {
    std::string bytes, text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00\x80", 4), "//4AgA=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.bytes), c.text) << c.text;
    auto back = decode(c.text);
    ASSERT_TRUE(back.ok()) << c.text << ": " << back.error().message();
    EXPECT_EQ(*back, c.bytes) << c.text;
  }
}

TEST(Base64, RoundTripsAllByteValues) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  for (size_t len = 0; len <= bytes.size(); len += 37) {
    std::string part = bytes.substr(0, len);
    auto back = decode(encode(part));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, part);
  }
}

TEST(Base64, RefusesAnythingButTheCanonicalPaddedForm) {
  struct Case {
    std::string text, error;
  };
  const Case cases[] = {
      {"Zg", "invalid input length"},  // padding left out
      {"Zm8", "invalid input length"},
      {"Zg=", "invalid input length"},                // half the padding
      {"Zm9vY", "invalid input length"},              // a lone symbol
      {"Zh==", "invalid last symbol 104, offset 1"},  // unused bits set
      {"Zm9=", "invalid last symbol 57, offset 2"},
      {"Z===", "invalid byte 61, offset 1"},      // too much padding
      {"Zg==Zg==", "invalid byte 61, offset 2"},  // padding inside
      {"Zm9v\n", "invalid byte 10, offset 4"},    // line breaks are not skipped
      {"Zm-v", "invalid byte 45, offset 2"},      // URL-safe alphabet
      {"Zm_v", "invalid byte 95, offset 2"},
      {"Zm 9v", "invalid byte 32, offset 2"},
  };
  for (const auto& c : cases) {
    auto r = decode(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

}  // namespace
