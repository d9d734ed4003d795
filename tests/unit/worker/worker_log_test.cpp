// A worker's log file shared by its two output tasks: open only while one
// of them is writing, appended to by both, reopened when output comes again.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "broker/worker/worker_log.hpp"

namespace {

namespace fs = std::filesystem;

std::string text_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whether this process holds a descriptor on `path`.
bool held_open(const fs::path& path) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    auto target = fs::read_symlink(e.path(), ec);
    if (!ec && target == path) return true;
  }
  return false;
}

class WorkerLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/atb-worker-log-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(WorkerLogTest, TheFileIsOpenOnlyWhileATaskWrites) {
  const fs::path path = dir / "w.log";
  atb::worker::WorkerLog log("w", path);
  bool out = false, err = false;
  EXPECT_FALSE(fs::exists(path)) << "nothing written, nothing made";
  EXPECT_FALSE(log.append(out, "from stdout\n"));
  EXPECT_FALSE(log.append(err, "from stderr\n"));
  EXPECT_TRUE(held_open(path));
  log.quiet(out);
  EXPECT_TRUE(held_open(path)) << "the other task still writes";
  log.quiet(err);
  EXPECT_FALSE(held_open(path));
  EXPECT_FALSE(log.append(out, "again\n"));
  log.quiet(out);
  EXPECT_FALSE(held_open(path));
  EXPECT_EQ(text_of(path), "from stdout\nfrom stderr\nagain\n");
}

TEST_F(WorkerLogTest, AFailedOpenIsToldApart) {
  fs::create_directory(dir / "w.log");
  atb::worker::WorkerLog log("w", dir / "w.log");
  bool writing = false;
  auto failed = log.append(writing, "x");
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->at_open) << failed->error.chain_text();
}

}  // namespace
