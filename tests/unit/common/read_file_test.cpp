// Reading a file that others may have put in place: a regular file within
// its bound is read whole; anything else is refused at once, a FIFO with no
// writer included (a blocking open would hang this test).

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "common/read_file.hpp"
#include "fakes/process_runner.hpp"

namespace {

namespace fs = std::filesystem;
using atb::platform::read_outside_file;

class ReadFile : public ::testing::Test {
 protected:
  void SetUp() override { dir = atb_test::make_temp_dir("atb-readfile"); }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(ReadFile, ARegularFileWithinItsBoundIsReadWholeAndAMissingOneIsNone) {
  std::ofstream(dir / "plain") << "0123456789";
  for (std::size_t bound : {10u, 11u, 1u << 20}) {
    auto read = read_outside_file(dir / "plain", {bound});
    ASSERT_TRUE(read.ok()) << read.error().chain_text();
    EXPECT_EQ(read->value_or("<none>"), "0123456789");
  }
  auto empty_bound = read_outside_file(dir / "plain", {9});
  ASSERT_FALSE(empty_bound.ok());
  EXPECT_EQ(empty_bound.error().chain_text(), "it is larger than 9 bytes, the bound for this file");
  for (const fs::path& missing : {dir / "none", dir / "plain" / "below-a-file"}) {
    auto read = read_outside_file(missing, {100});
    ASSERT_TRUE(read.ok()) << read.error().chain_text();
    EXPECT_FALSE(read->has_value());
  }
}

TEST_F(ReadFile, WhatIsNoRegularFileWithinItsBoundIsRefusedAtOnce) {
  std::ofstream(dir / "target") << "text";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool follow_link;
    const char* error;  // empty: read as "text"
  };
  const Case cases[] = {
      {"FIFO nobody writes", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, false,
       "it is a FIFO, not a regular file"},
      {"FIFO, links followed", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, true,
       "it is a FIFO, not a regular file"},
      {"link to /dev/zero", [](const fs::path& at) { fs::create_symlink("/dev/zero", at); }, false,
       "it is a symbolic link, which is not followed here"},
      {"link to /dev/zero, links followed", [](const fs::path& at) { fs::create_symlink("/dev/zero", at); },
       true, "it is a character device, not a regular file"},
      {"link to a file", [&](const fs::path& at) { fs::create_symlink(dir / "target", at); }, false,
       "it is a symbolic link, which is not followed here"},
      {"link to a file, links followed", [&](const fs::path& at) { fs::create_symlink(dir / "target", at); },
       true, ""},
      {"folder", [](const fs::path& at) { fs::create_directory(at); }, false,
       "it is a folder, not a regular file"},
      {"sparse file beyond the bound",
       [](const fs::path& at) {
         std::ofstream(at) << "x";
         fs::resize_file(at, (1u << 30) + 1);
       },
       false, "it is larger than 1048576 bytes, the bound for this file"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path at = dir / ("case-" + std::to_string(n++));
    c.make(at);
    auto read = read_outside_file(at, {1u << 20, c.follow_link});
    if (*c.error == '\0') {
      ASSERT_TRUE(read.ok()) << read.error().chain_text();
      EXPECT_EQ(read->value_or("<none>"), "text");
      continue;
    }
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().chain_text(), c.error);
  }
}

}  // namespace
