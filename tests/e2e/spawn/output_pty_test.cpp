// g++ 12 misreads the coroutine frame allocator of Asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <fstream>

#include "broker/worker/output_tasks.hpp"
#include "e2e/spawn/spawn_harness.hpp"

namespace {

using namespace spawn_test;

// Tests set the fake worker's output through environment variables and then call start(); the
// variables have to be in place before the worker is spawned.
class WorkerOutput : public ::testing::Test {
 protected:
  void SetUp() override { h = std::make_unique<Harness>(); }
  void TearDown() override { h.reset(); }
  std::string log_of(const std::string& name) { return h->registry.log_dir.string() + "/" + name + ".log"; }
  // A failed assertion here leaves only this helper, so the calling test carries on to its own
  // checks.
  void start(const std::string& name) {
    auto r = h->spawn(inputs_for(pty_spec(name, kFakeAgent)));
    ASSERT_TRUE(r.ok()) << r.error().chain_text();
  }
  std::unique_ptr<Harness> h;
};

TEST_F(WorkerOutput, StdoutFramesAndLog) {
  // Five kinds of line: a JSON frame ending in CRLF, one ending in LF, JSON that is no object,
  // plain text, and text with a byte that is not valid UTF-8.
  h->set_env("FAKE_WORKER_STDOUT",
             "{\"type\":\"worker_stream\",\"payload\":{\"stream\":\"stdout\",\"chunk\":\"chunk-a\"}}\r\n"
             "{\"type\":\"worker_ready\",\"payload\":{}}\n"
             "42\n"
             "plain text\n"
             "bad \xff byte\n");
  start("w1");
  ASSERT_TRUE(h->wait_frames("w1", 5));
  auto frames = h->frames_of("w1");
  EXPECT_EQ(frames[0]["payload"]["chunk"], "chunk-a");
  EXPECT_EQ(frames[1]["type"], "worker_ready");
  // A bare number is valid JSON, so it is passed on as it is and not wrapped as text.
  EXPECT_EQ(frames[2], 42);
  EXPECT_EQ(frames[3], (nlohmann::json{{"type", "worker_stream"},
                                       {"payload", {{"stream", "stdout"}, {"chunk", "plain text"}}}}));
  // The invalid byte becomes U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(frames[4]["payload"]["chunk"], "bad \xEF\xBF\xBD byte");
  // A stream frame's chunk is logged without an added newline, so chunk-a runs straight into the
  // next text. Plain lines get their newline back, while worker_ready and 42 leave nothing in the
  // log.
  const std::string expected = "chunk-aplain text\nbad \xEF\xBF\xBD byte\n";
  EXPECT_TRUE(wait_until([&] { return read_file(log_of("w1")) == expected; })) << read_file(log_of("w1"));
  struct stat st {};
  ASSERT_EQ(::stat(log_of("w1").c_str(), &st), 0);
  // The mask strips the file type bits. The log is for its owner alone, and so is its directory
  // below.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(h->registry.log_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(WorkerOutput, StderrOnlyReachesTheLog) {
  h->set_env("FAKE_WORKER_STDERR", "err line\n\n");
  start("w2");
  EXPECT_TRUE(wait_until([&] { return read_file(log_of("w2")) == "err line\n\n"; }));
  // Checked after the log has arrived, when a frame made from stderr would have had its chance to
  // appear.
  EXPECT_TRUE(h->frames_of("w2").empty());
}

TEST_F(WorkerOutput, RefusedNameStillDeliversFrames) {
  h->set_env("FAKE_WORKER_STDOUT", "hello\n");
  // The slash would make the name a path into another directory, so no log is opened, yet the
  // worker's output still flows.
  start("a/b");
  ASSERT_TRUE(h->wait_frames("a/b", 1));
  EXPECT_EQ(h->frames_of("a/b")[0]["payload"]["chunk"], "hello");
  EXPECT_EQ(log_capture().matching("skipping worker log file creation due to invalid worker name").size(),
            1u);
  // The parent directory is refused as a name, whereas an empty name still gives a path.
  EXPECT_FALSE(atb::worker::worker_log_path(h->registry, ".."));
  EXPECT_TRUE(atb::worker::worker_log_path(h->registry, ""));
}

// A log that may not grow any more: every append fails as on a full disk
// (a file-size limit just at its size; a link to /dev/full is refused now).
class FullLog {
 public:
  // The file is filled before the limit drops to the same size, so the next appended byte is
  // already over it.
  explicit FullLog(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << std::string(kSize, 'x');
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // By default SIGXFSZ ends the process; with it ignored, the write returns an error that the
    // code under test can handle.
    previous_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit capped = old_;
    // Only the soft limit is lowered, since an unprivileged process could not raise the hard one
    // again.
    capped.rlim_cur = kSize;
    ::setrlimit(RLIMIT_FSIZE, &capped);
  }
  ~FullLog() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, previous_);
  }

 private:
  // Above anything else the test's processes write.
  static constexpr std::size_t kSize = 4u << 20;
  rlimit old_{};
  sighandler_t previous_ = SIG_DFL;
};

TEST_F(WorkerOutput, FullDiskWarnsOncePerTask) {
  // Must stand before start(), so that the log is already full when the worker's first line
  // arrives.
  FullLog full(log_of("w3"));
  std::string lines;
  for (int i = 0; i < 5; ++i) lines += "line " + std::to_string(i) + "\n";
  h->set_env("FAKE_WORKER_STDOUT", lines);
  h->set_env("FAKE_WORKER_STDERR", lines);
  start("w3");
  ASSERT_TRUE(h->wait_frames("w3", 5));
  EXPECT_TRUE(
      wait_until([&] { return log_capture().matching("failed writing worker log chunk").size() == 2; }));
  // The count is taken again after the release, to catch warnings that come late: ten failing
  // lines must still give just two.
  ASSERT_TRUE(h->release("w3").ok());
  auto warnings = log_capture().matching("failed writing worker log chunk");
  EXPECT_EQ(warnings.size(), 2u);  // one per stream
}

TEST_F(WorkerOutput, OverlongLineIsSkipped) {
  h->set_env("FAKE_WORKER_BIG_LINE", std::to_string(17 * 1024 * 1024));
  h->set_env("FAKE_WORKER_STDOUT", "after\n");
  start("w4");
  // Allows a minute, because 17 MiB must pass through the pipe before the short line.
  ASSERT_TRUE(h->wait_frames("w4", 1, 60s));
  auto frames = h->frames_of("w4");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["payload"]["chunk"], "after");
  auto warned = log_capture().matching("worker output line too long");
  ASSERT_EQ(warned.size(), 1u);
  // The full length is reported, so the reader counts the bytes it throws away up to the end of
  // the line.
  EXPECT_EQ(warned[0].field("bytes"), std::to_string(17 * 1024 * 1024));
  EXPECT_EQ(warned[0].field("stream"), "stdout");
}

// The real PTY worker of this program with the fake agent behind it.
TEST(PtyHarness, RealWorkerStartsReportsAndReleases) {
  Harness h;
  // Replaces the harness's worker with the real binary; the fake agent now runs behind it.
  h.registry.worker_program = std::string(ATB_BINARY);
  auto in = inputs_for(pty_spec("p1", kFakeAgent));
  auto r = h.spawn(in);
  ASSERT_TRUE(r.ok()) << r.error().chain_text();
  // The agent's screen reaches the broker, and a frame written to the worker is answered.
  // Readiness and the first output may come in either order.
  ASSERT_TRUE(wait_until([&] {
    for (const auto& f : h.frames_of("p1"))
      if (f.value("type", "") == "worker_stream") return true;
    return false;
  }));
  ASSERT_TRUE(h.run(atb::worker::write_worker_frame(h.registry, "p1", "ping", std::string("k1"),
                                                    nlohmann::json::object()))
                  .ok());
  ASSERT_TRUE(wait_until([&] {
    // The id must match the ping sent above, which ties the answer to that frame.
    for (const auto& f : h.frames_of("p1"))
      if (f.value("type", "") == "pong" && f["request_id"] == "k1") return true;
    return false;
  }));
  auto pid = atb::worker::worker_pid(h.registry, "p1");
  ASSERT_TRUE(pid);
  auto snapshots = atb::worker::list_worker_snapshots(h.registry);
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(snapshots[0]["workerPid"], *pid);
  EXPECT_EQ(snapshots[0]["current_state"], "working");
  ASSERT_TRUE(h.release("p1").ok());
  // Not polled: release must return only once the process is gone.
  EXPECT_TRUE(process_gone(static_cast<int>(*pid)));
}

}  // namespace
