/*
 * Tests the parts around a pty session that work without a real terminal: finding the program to
 * start, choosing the child's TERM value, the thread that drains queued writes, and the bounded
 * output channel. The drainer tests put a plain pipe in place of the pty. A write travels as a
 * request through the queue to the drainer, which answers on the request's own acknowledgement
 * channel. Dropping the last queue sender is what lets a healthy drainer finish, so the order of
 * resets and joins matters.
 */
#include "broker/terminal/pty_session.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "fakes/process_runner.hpp"

using namespace atb::terminal;
namespace fs = std::filesystem;

namespace {

// The temporary stream closes at the end of its statement, so the file exists on disk before its
// mode is set.
std::string make_program(const std::string& dir, const std::string& name, bool executable = true) {
  std::string path = dir + "/" + name;
  std::ofstream(path) << "#!/bin/sh\n";
  ::chmod(path.c_str(), executable ? 0755 : 0644);
  return path;
}

}  // namespace

TEST(ResolvePtyProgram, SearchesPathFoldersInOrder) {
  auto a = atb_test::make_temp_dir("atb-resolve");
  auto b = atb_test::make_temp_dir("atb-resolve");
  make_program(a, "tool", false);  // not executable: skipped
  std::string in_b = make_program(b, "tool");
  make_program(b, "other");
  std::string path = a + ":" + b;
  // Expected paths are canonical too, since the temp folder itself may be reached through a
  // symlink.
  EXPECT_EQ(resolve_pty_program("tool", path), fs::canonical(in_b).string());
  // Now both folders hold an executable "other", and the one in the earlier folder wins.
  make_program(a, "other");
  EXPECT_EQ(resolve_pty_program("other", path), fs::canonical(a + "/other").string());
  // Not found: the name stays as written.
  EXPECT_EQ(resolve_pty_program("atb-missing-tool", path), "atb-missing-tool");
}

TEST(ResolvePtyProgram, PathsAreNotSearchedButCanonicalised) {
  auto dir = atb_test::make_temp_dir("atb-resolve");
  std::string prog = make_program(dir, "prog");
  fs::create_symlink(prog, dir + "/link");
  // A name with a slash is resolved through its symlink to the real file, whatever the search path
  // says. A missing file has no canonical form, so the next call returns its input with "/./"
  // intact.
  EXPECT_EQ(resolve_pty_program(dir + "/link", std::string("/usr/bin")), fs::canonical(prog).string());
  EXPECT_EQ(resolve_pty_program(dir + "/./missing", std::string("")), dir + "/./missing");
  EXPECT_EQ(resolve_pty_program(".hidden-tool", std::string("/usr/bin")), ".hidden-tool");
}

TEST(ResolvePtyProgram, DefaultFoldersOnlyWhenPathIsUnset) {
  // `sh` lives in one of the default folders on every system we run on.
  EXPECT_EQ(resolve_pty_program("sh", std::nullopt).front(), '/');
  // An empty search path is not the same as an unset one: no folder is searched and the name comes
  // back unchanged.
  EXPECT_EQ(resolve_pty_program("sh", std::string("")), "sh");
}

TEST(ChildTermValue, ReplacesMissingOrDumbTerminals) {
  // The second value is the replacement TERM; nullopt means the inherited one is kept. "dumb" is
  // matched in either case, and blanks or the byte \xFF count as unusable.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, "xterm-256color"}, {"", "xterm-256color"},        {"   ", "xterm-256color"},
      {"dumb", "xterm-256color"},       {"DuMb", "xterm-256color"},    {"\xFF", "xterm-256color"},
      {"screen", std::nullopt},         {"xterm-kitty", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(child_term_value(in), out) << in.value_or("<unset>");
}

namespace {

// Owns just the read end. The write end is handed to the drainer, which closes it when it returns;
// closing it here too could hit a descriptor number already reused.
struct Pipe {
  int read_fd = -1, write_fd = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_fd = fds[0];
    write_fd = fds[1];
  }
  ~Pipe() {
    if (read_fd >= 0) ::close(read_fd);
  }
};

// Room for one answer lets the drainer acknowledge without waiting for the test to receive. If the
// request is destroyed unanswered, its sender goes with it and recv on ack_rx yields nothing.
PtyWriteRequest request(std::string bytes, Receiver<atb::Result<void>>& ack_rx) {
  auto [tx, rx] = make_channel<atb::Result<void>>(1);
  ack_rx = std::move(rx);
  return PtyWriteRequest{std::move(bytes), std::move(tx)};
}

}  // namespace

TEST(PtyWriteDrainer, AFailedWriteEndsAllWriting) {
  ::signal(SIGPIPE, SIG_IGN);
  // With the read end closed and SIGPIPE ignored, a write fails with an error instead of killing
  // the test process. The -1 stops the destructor from closing the descriptor twice.
  Pipe pipe;
  ::close(pipe.read_fd);
  pipe.read_fd = -1;
  auto [queue_tx, queue_rx] = make_channel<PtyWriteRequest>(kWriteQueueCapacity);
  Receiver<atb::Result<void>> empty_ack, failed_ack, behind_ack;
  ASSERT_TRUE(queue_tx.send(request("", empty_ack)));
  ASSERT_TRUE(queue_tx.send(request("boom", failed_ack)));
  ASSERT_TRUE(queue_tx.send(request("behind", behind_ack)));
  // Runs on this thread, with the three requests already queued. It returns although queue_tx is
  // still open, because the failed write ends the loop.
  detail::pty_write_drainer(std::move(queue_rx), pipe.write_fd);

  auto empty = empty_ack.recv();
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->ok());  // acknowledged without touching the broken pipe
  auto failed = failed_ack.recv();
  ASSERT_TRUE(failed.has_value());
  EXPECT_FALSE(failed->ok());
  // The request behind the failed one gets no answer at all, just a closed channel.
  EXPECT_FALSE(behind_ack.recv().has_value());

  auto later = detail::queued_write(queue_tx, nullptr, "later");
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().message(), "pty write queue is closed (drainer exited before enqueue)");
}

TEST(PtyWriteDrainer, ReportsTheWriteErrorAndTheDroppedRequest) {
  ::signal(SIGPIPE, SIG_IGN);
  Pipe pipe;
  ::close(pipe.read_fd);
  pipe.read_fd = -1;
  auto [queue_tx, queue_rx] = make_channel<PtyWriteRequest>(kWriteQueueCapacity);
  // Needs its own thread, as queued_write waits for the acknowledgement.
  std::thread drainer(detail::pty_write_drainer, std::move(queue_rx), pipe.write_fd);
  auto first = detail::queued_write(queue_tx, nullptr, "x");
  drainer.join();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message(), "failed to write queued input to pty");
  ASSERT_EQ(first.error().causes().size(), 1u);
  EXPECT_NE(first.error().causes()[0].find("Broken pipe"), std::string::npos);
}

TEST(PtyWriteDrainer, WritesFromSeveralThreadsArriveWhole) {
  Pipe pipe;
  auto [queue_tx, queue_rx] = make_channel<PtyWriteRequest>(kWriteQueueCapacity);
  std::thread drainer(detail::pty_write_drainer, std::move(queue_rx), pipe.write_fd);
  std::string received;
  // Must run beside the writers: 4 threads times 50 writes of 3000 bytes make 600,000 bytes, and a
  // full pipe would block the drainer. The loop ends when the write end is closed.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipe.read_fd, buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
  });
  constexpr int kThreads = 4, kWrites = 50;
  const size_t kLen = 3000;  // more than one pipe write can take atomically
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // Each writer holds its own copy of the sender, which is gone once its thread has been joined.
    writers.emplace_back([&, t, sender = queue_tx] {
      for (int i = 0; i < kWrites; ++i) {
        EXPECT_TRUE(
            detail::queued_write(sender, nullptr, std::string(kLen, static_cast<char>('a' + t))).ok());
      }
    });
  }
  for (auto& w : writers) w.join();
  // Drops the last sender. Without this the drainer would wait for more requests and the join
  // below would hang.
  queue_tx.reset();
  drainer.join();
  reader.join();
  ASSERT_EQ(received.size(), kLen * kThreads * kWrites);
  // Each block of 3000 bytes must repeat its first letter; a mixed block means two writes were
  // interleaved. The size check above keeps the indexes in range.
  for (size_t i = 0; i < received.size(); i += kLen) {
    EXPECT_EQ(received.substr(i, kLen), std::string(kLen, received[i])) << "interleaved at " << i;
  }
}

TEST(OutputChannel, RunsPastCapacityOnlyWhileAWriteWaits) {
  auto [tx, rx] = make_channel<std::string>(2);
  EXPECT_EQ(tx.try_send("1"), SendStatus::Sent);
  EXPECT_EQ(tx.try_send("2"), SendStatus::Sent);
  EXPECT_EQ(tx.try_send("3"), SendStatus::Full);
  rx.state()->begin_overflow();
  EXPECT_TRUE(tx.send("3"));  // would block without the overflow allowance
  rx.state()->end_overflow();
  // Ending the overflow does not discard the extra item: three stay queued in a channel made for
  // two.
  EXPECT_EQ(rx.state()->size(), 3u);
  // With the sender gone, recv returns empty after the third item; otherwise the loop would block.
  tx.reset();
  std::vector<std::string> got;
  while (auto item = rx.recv()) got.push_back(*item);
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "3"}));
}
