// Opening a file to write in a folder others may have prepared: a regular
// file is opened (never truncated), anything else is refused at once.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "common/platform.hpp"
#include "fakes/process_runner.hpp"

namespace {

namespace fs = std::filesystem;
using atb::platform::open_regular_for_writing;

std::string text_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class WriteOpen : public ::testing::Test {
 protected:
  void SetUp() override { dir = atb_test::make_temp_dir("atb-writeopen"); }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(WriteOpen, WhatStandsInTheFilesPlaceIsRefusedWithItsName) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* error;  // after the path
  };
  const fs::path outside = dir / "outside";
  std::ofstream(outside) << "keep";
  const Case cases[] = {
      {"link to a file", [&](const fs::path& at) { fs::create_symlink(outside, at); },
       ": it is a symbolic link"},
      {"dangling link", [&](const fs::path& at) { fs::create_symlink(dir / "nowhere", at); },
       ": it is a symbolic link"},
      {"FIFO nobody reads", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       ": it is not a regular file"},
      {"folder", [](const fs::path& at) { fs::create_directory(at); }, ": it is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path at = dir / (std::string(c.name) + ".log");
    c.make(at);
    for (bool append : {false, true}) {
      auto r = open_regular_for_writing(at, {.append = append});
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().chain_text(), "refusing to write " + at.string() + c.error);
    }
  }
  EXPECT_EQ(text_of(outside), "keep");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST_F(WriteOpen, ARegularFileIsKeptAndANewOneGetsTheMode) {
  const fs::path old_file = dir / "old";
  std::ofstream(old_file) << "first\n";
  auto fd = open_regular_for_writing(old_file, {.append = true});
  ASSERT_TRUE(fd.ok()) << fd.error().chain_text();
  ASSERT_EQ(::write(*fd, "second\n", 7), 7);
  EXPECT_TRUE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_FALSE(::fcntl(*fd, F_GETFL) & O_NONBLOCK);
  ::close(*fd);
  EXPECT_EQ(text_of(old_file), "first\nsecond\n");

  auto held = open_regular_for_writing(old_file, {});
  ASSERT_TRUE(held.ok());
  ::close(*held);
  EXPECT_EQ(text_of(old_file), "first\nsecond\n") << "never truncated";

  const fs::path fresh = dir / "fresh";
  auto made = open_regular_for_writing(fresh, {.append = true, .new_file_mode = 0600});
  ASSERT_TRUE(made.ok());
  ::close(*made);
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
