// A worker's log file shared by its two output tasks: open while output
// comes, appended to by both, closed once both are quiet for a while or have
// ended, reopened when output comes again.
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

TEST_F(WorkerLogTest, TheFileIsOpenWhileOutputComesAndClosedOnceBothTasksAreQuietOrDone) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  const fs::path path = dir / "w.log";
  atb::worker::WorkerLog log("w", path);
  bool out = false, err = false;
  EXPECT_FALSE(fs::exists(path)) << "nothing written, nothing made";
  EXPECT_FALSE(log.append(out, "from stdout\n"));
  EXPECT_FALSE(log.append(err, "from stderr\n"));
  EXPECT_TRUE(held_open(path));
  log.quiet(out);
  log.close_if_quiet(Clock::now() + 1h, 1s);
  EXPECT_TRUE(held_open(path)) << "the other task still writes";
  log.quiet(err);
  log.close_if_quiet(Clock::now(), 1h);
  EXPECT_TRUE(held_open(path)) << "quiet only for a moment";
  log.close_if_quiet(Clock::now() + 1h, 1s);
  EXPECT_FALSE(held_open(path));

  EXPECT_FALSE(log.append(out, "again\n"));
  EXPECT_FALSE(log.append(err, "last\n"));
  log.finished(out);
  EXPECT_TRUE(held_open(path)) << "one task ended, the other still writes";
  log.finished(err);
  EXPECT_FALSE(held_open(path)) << "both tasks ended";
  EXPECT_EQ(text_of(path), "from stdout\nfrom stderr\nagain\nlast\n");
}

TEST_F(WorkerLogTest, AFailedOpenIsToldApart) {
  fs::create_directory(dir / "w.log");
  atb::worker::WorkerLog log("w", dir / "w.log");
  bool writing = false;
  auto failed = log.append(writing, "x");
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->at_open) << failed->error.chain_text();
}


// Written past its bound, the log keeps the newest output: the file moves to
// `.1` (replacing the older one) and a new one starts, each within the bound.
TEST_F(WorkerLogTest, PastItsBoundTheOlderHalfMovesAsideAndTheOldestGoes) {
  const fs::path path = dir / "w.log";
  fs::path older = path;
  older += ".1";
  atb::worker::WorkerLog log("w", path, 100);
  bool writing = false;
  for (char c = 'a'; c <= 'j'; ++c) EXPECT_FALSE(log.append(writing, std::string(30, c)));
  log.quiet(writing);
  // 300 bytes: a..c in one file, d..f, g..i, then j; the two newest files stay.
  EXPECT_EQ(text_of(path), std::string(30, 'j'));
  EXPECT_EQ(text_of(older), std::string(30, 'g') + std::string(30, 'h') + std::string(30, 'i'));
  EXPECT_FALSE(fs::exists(older.string() + ".1"));
}

// A file left larger than the bound (by an earlier run) moves aside before
// the first write of this one.
TEST_F(WorkerLogTest, AnOversizedFileFromBeforeMovesAsideFirst) {
  const fs::path path = dir / "w.log";
  std::ofstream(path, std::ios::binary) << std::string(500, 'x');
  atb::worker::WorkerLog log("w", path, 100);
  bool writing = false;
  EXPECT_FALSE(log.append(writing, "new"));
  log.quiet(writing);
  EXPECT_EQ(text_of(path), "new");
  EXPECT_EQ(fs::file_size(path.string() + ".1"), 500u);
}
}  // namespace
