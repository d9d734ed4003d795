// The public JSONTestSuite parsing files: y_ accepted, n_ refused, i_ either
// way without a crash.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "json/json.hpp"

namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The suite's files are kept in the repository, under tests/data/.
std::filesystem::path suite_dir() {
  return std::filesystem::path(ATB_TESTDATA_DIR) / "json-test-suite" / "test_parsing";
}

TEST(JsonTestSuite, AcceptsValidAndRefusesInvalidDocuments) {
  const std::filesystem::path dir = suite_dir();
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  int counted = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".json") continue;
    const std::string text = read_file(entry.path());
    auto value = atb::json::json_value_from_slice(text);
    // Skipping must agree with reading on what is well-formed.
    atb::json::TextReader skipper(text);
    const bool skipped = skipper.skip_value() && skipper.finish();
    if (name.starts_with("y_")) {
      EXPECT_TRUE(value.ok()) << name << ": " << value.error().to_string();
      EXPECT_TRUE(skipped) << name << ": " << skipper.error().to_string();
    } else if (name.starts_with("n_")) {
      EXPECT_FALSE(value.ok()) << name;
      EXPECT_FALSE(skipped) << name;
    }
    ++counted;
  }
  EXPECT_GT(counted, 300);
}

}  // namespace
