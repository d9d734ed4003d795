#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/platform.hpp"

namespace {

// Random (version 4) identifiers: 32 lowercase hex digits, the version and
// variant digits set, different each time; the dashed form groups them 8-4-4-4-12.
TEST(RandomUuid, HexAndDashedForms) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string hex = atb::platform::random_uuid_hex();
    ASSERT_EQ(hex.size(), 32u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
    EXPECT_EQ(hex[12], '4') << hex;
    EXPECT_NE(std::string("89ab").find(hex[16]), std::string::npos) << hex;
    seen.insert(hex);
  }
  EXPECT_EQ(seen.size(), 64u);
  const std::string dashed = atb::platform::random_uuid();
  ASSERT_EQ(dashed.size(), 36u);
  for (size_t at : {8u, 13u, 18u, 23u}) EXPECT_EQ(dashed[at], '-') << dashed;
}

}  // namespace
