// g++ 12 misreads the coroutine frame allocator of Asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include "broker/worker/stdin_writer.hpp"
#include "e2e/spawn/spawn_harness.hpp"

namespace {

using namespace spawn_test;

class ReleaseAndFrames : public ::testing::Test {
 protected:
  // The timeout variable is removed so that a value from the caller's shell cannot change the
  // delivery limit. The worker writes its process ids to one log and the input lines it reads to
  // the other.
  void SetUp() override {
    unsetenv("AGENT_TRELLAN_HTTP_API_LOCAL_DELIVERY_TIMEOUT_MS");
    h = std::make_unique<Harness>();
    log = h->dir + "/worker.log";
    stdin_log = h->dir + "/stdin.log";
    h->set_env("FAKE_WORKER_LOG", log);
    h->set_env("FAKE_WORKER_STDIN_LOG", stdin_log);
  }
  void TearDown() override { h.reset(); }

  // Spawns a generic worker (no MCP set-up) and returns its process id.
  int start(const std::string& name) {
    auto in = inputs_for(pty_spec(name, kFakeAgent));
    auto r = h->spawn(in);
    EXPECT_TRUE(r.ok()) << r.error().chain_text();
    auto pid = atb::worker::worker_pid(h->registry, name);
    return pid ? static_cast<int>(*pid) : -1;
  }
  std::vector<nlohmann::json> input_lines() { return json_lines(stdin_log); }
  // Without a deadline the writer's own default applies; the stall test passes short ones.
  atb::Result<void> write(const std::string& name, const std::string& type, nlohmann::json payload,
                          std::optional<std::chrono::milliseconds> deadline = std::nullopt) {
    return h->run(
        atb::worker::write_worker_frame(h->registry, name, type, std::nullopt, std::move(payload), deadline));
  }

  std::unique_ptr<Harness> h;
  std::string log, stdin_log;
};

TEST_F(ReleaseAndFrames, FramesArriveWholeAndInOrder) {
  start("w1");
  ASSERT_TRUE(write("w1", "deliver_trellan", {{"b", 1}, {"a", "x\ny"}}).ok());
  ASSERT_TRUE(
      h->run(atb::worker::write_worker_frame(h->registry, "w1", "ping", std::string("r1"), nullptr)).ok());
  // Three lines, because spawning has already sent init_worker ahead of the two frames.
  ASSERT_TRUE(wait_until([&] { return input_lines().size() >= 3; }));
  auto text = read_file(stdin_log);
  // Skips the init_worker line, whose content is not the subject here.
  auto first_nl = text.find('\n');
  // Payload keys come out sorted, a before b, although they were given the other way round. The
  // newline inside the text is escaped, so a frame stays on one line, and a missing request id is
  // written as null.
  EXPECT_EQ(
      text.substr(first_nl + 1),
      "{\"v\":2,\"type\":\"deliver_trellan\",\"request_id\":null,\"payload\":{\"a\":\"x\\ny\",\"b\":1}}\n"
      "{\"v\":2,\"type\":\"ping\",\"request_id\":\"r1\",\"payload\":null}\n");
  auto unknown = write("nobody", "ping", nullptr);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "unknown worker 'nobody'");
}

TEST_F(ReleaseAndFrames, ReleaseSendsShutdownAndEndsTheGroup) {
  h->set_env("FAKE_WORKER_CHILD", "1");
  int pid = start("w1");
  h->registry.initial_tasks["w1"] = "task";
  ASSERT_TRUE(wait_until([&] { return !json_lines(log).empty(); }));
  // The worker reports the process it started itself; that one must end with the worker's group.
  int grandchild = json_lines(log).at(0)["child_pid"].get<int>();
  ASSERT_GT(grandchild, 0);
  auto r = h->release("w1");
  ASSERT_TRUE(r.ok()) << r.error().chain_text();
  EXPECT_FALSE(atb::worker::worker_exists(h->registry, "w1"));
  // The pending first task is dropped along with the worker.
  EXPECT_TRUE(h->registry.initial_tasks.empty());
  auto lines = input_lines();
  // The lines are init_worker and then the shutdown request.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["type"], "shutdown_worker");
  EXPECT_EQ(lines[1]["payload"], (nlohmann::json{{"grace_ms", 2000}, {"reason", "release"}}));
  EXPECT_TRUE(lines[1]["request_id"].is_null());
  EXPECT_TRUE(process_gone(pid));
  // Polled, unlike the worker above: the grandchild is not the harness's own child, so it may be
  // reaped a little later.
  EXPECT_TRUE(wait_until([&] { return process_gone(grandchild); }));
  EXPECT_EQ(log_capture().matching("worker released").size() >= 1, true);

  // A task can be left behind for a worker that does not exist; release reports the error but
  // clears the task all the same.
  h->registry.initial_tasks["ghost"] = "t";
  auto unknown = h->release("ghost");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "unknown worker 'ghost'");
  EXPECT_TRUE(h->registry.initial_tasks.empty());
}

TEST_F(ReleaseAndFrames, ReleaseWithClosedInput) {
  h->set_env("FAKE_WORKER_CLOSE_STDIN", "1");
  int pid = start("w1");
  // Waits until the worker has closed its input, so that the shutdown frame really meets a closed
  // pipe.
  ASSERT_TRUE(h->wait_frames("w1", 1));
  EXPECT_EQ(h->frames_of("w1").at(0)["type"], "stdin_closed");
  auto r = h->release("w1");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(process_gone(pid));
}

TEST_F(ReleaseAndFrames, IgnoredShutdownGetsTermAfterTheGrace) {
  h->set_env("FAKE_WORKER_IGNORE_SHUTDOWN", "1");
  int pid = start("w1");
  auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(h->release("w1").ok());
  // The grace is 2000 ms; 100 ms are allowed for timer slack.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 1900ms);
  EXPECT_TRUE(process_gone(pid));
}

TEST_F(ReleaseAndFrames, IgnoredTermGetsKill) {
  h->set_env("FAKE_WORKER_IGNORE_SHUTDOWN", "1");
  h->set_env("FAKE_WORKER_IGNORE_TERM", "1");
  int pid = start("w1");
  auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(h->release("w1").ok());
  // Two waits of about 2 s each, less 100 ms of slack.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 3900ms);  // grace, then the SIGTERM wait
  EXPECT_TRUE(process_gone(pid));
}

TEST_F(ReleaseAndFrames, StalledWorkerFailsBoundedAndGetsWholeFrames) {
  h->set_env("FAKE_WORKER_NO_READ", "1");
  int pid = start("w1");
  // 200 KiB is more than a default Linux pipe holds (64 KiB), so the write starts and then stalls
  // partway.
  const std::string big(200 * 1024, 'a');
  auto begun = write("w1", "deliver_trellan", {{"text", big}}, 200ms);
  ASSERT_FALSE(begun.ok());
  EXPECT_EQ(begun.error().message(), "failed writing frame to worker 'w1'");
  EXPECT_EQ(begun.error().causes().at(0), "timed out");
  // This frame waits behind the stalled one and has not begun, so on timing out it can be taken
  // back whole. The big frame cannot: part of it is already in the pipe, and stopping there would
  // corrupt the stream.
  auto withdrawn = write("w1", "withdrawn", nullptr, 200ms);
  ASSERT_FALSE(withdrawn.ok());
  EXPECT_EQ(withdrawn.error().causes().at(0), "timed out");

  ::kill(pid, SIGUSR1);  // the worker starts reading
  // Can succeed only after the rest of the big frame has been written, hence the longer deadline.
  ASSERT_TRUE(write("w1", "after", nullptr, 10s).ok());
  ASSERT_TRUE(wait_until([&] {
    auto text = read_file(stdin_log);
    return text.size() > 1 && text.back() == '\n' && text.find("\"after\"") != std::string::npos;
  }));
  auto lines = input_lines();  // every line parses: no frame was cut
  // init_worker, the big frame and after: the timed-out big frame was finished, and the withdrawn
  // one was never sent.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["type"], "init_worker");
  EXPECT_EQ(lines[1]["payload"]["text"].get<std::string>().size(), big.size());
  EXPECT_EQ(lines[2]["type"], "after");
}

TEST_F(ReleaseAndFrames, FullQueueFailsAtOnce) {
  auto ex = h->ioc.get_executor();
  // sleep never reads its input, so the pipe stays full for the whole test.
  atb::child::ChildCommand cmd{"/bin/sleep", {"30"}};
  cmd.stdin_mode = atb::child::Stdio::Pipe;
  auto proc = atb::child::ChildProcess::spawn(ex, std::move(cmd));
  ASSERT_TRUE(proc.ok());
  auto writer = atb::worker::StdinWriter::start(ex, std::move(*proc->take_stdin()));
  ASSERT_TRUE(writer->post(std::string(200 * 1024, 'x')));  // fills the pipe and stalls
  // Zero means the writer has taken the big frame off the queue and is stuck on it. Without this
  // wait that frame could still hold a slot, and the loop below would run out of room one post
  // early.
  ASSERT_TRUE(wait_until([&] { return writer->queued() == 0; }));
  for (size_t i = 0; i < atb::worker::kStdinQueueCapacity; ++i) ASSERT_TRUE(writer->post("f\n"));
  EXPECT_FALSE(writer->post("f\n"));
  // A full queue is refused at once, without using up the 10 s deadline.
  auto r = h->run(writer->write("g\n", 10s));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "worker input queue full");
  proc->signal_group(SIGKILL);
}

TEST_F(ReleaseAndFrames, InitFailureEndsTheWorker) {
  // An init_worker frame bigger than the pipe to a worker that never reads
  // cannot be written within the delivery timeout.
  setenv("AGENT_TRELLAN_HTTP_API_LOCAL_DELIVERY_TIMEOUT_MS", "150", 1);
  h->set_env("FAKE_WORKER_NO_READ", "1");
  // Thirty arguments of 10 KiB make a frame of about 300 KiB.
  auto spec = pty_spec("w1", kFakeAgent, std::vector<std::string>(30, std::string(10 * 1024, 'z')));
  auto r = h->spawn(inputs_for(spec));
  // Removed before the assertions, since a failing one would leave the test with the short timeout
  // still set for later tests.
  unsetenv("AGENT_TRELLAN_HTTP_API_LOCAL_DELIVERY_TIMEOUT_MS");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "failed writing frame to worker 'w1'");
  EXPECT_EQ(r.error().causes().at(0), "timed out");
  EXPECT_FALSE(atb::worker::worker_exists(h->registry, "w1"));
  // The process id comes from the worker's own log, as a failed spawn leaves no registry entry to
  // ask.
  ASSERT_TRUE(wait_until([&] { return !json_lines(log).empty(); }));
  EXPECT_TRUE(wait_until([&] { return process_gone(json_lines(log).at(0)["pid"].get<int>()); }));
}

}  // namespace

#include "broker/worker/child_release.hpp"

namespace {

TEST(WrapChildren, ReleaseOnceAndOwners) {
  Harness h;
  atb::worker::ChildrenMap children;
  atb::child::ChildCommand cmd{"/bin/sleep", {"30"}};
  cmd.stdin_mode = atb::child::Stdio::Pipe;
  auto proc = atb::child::ChildProcess::spawn(h.ioc.get_executor(), std::move(cmd));
  ASSERT_TRUE(proc.ok());
  // Read before the child is moved into the map, which then owns it.
  int pid = static_cast<int>(*proc->id());
  children.emplace("c1", atb::worker::OwnedChild{std::move(proc).value(), std::string("lead")});
  EXPECT_EQ(atb::worker::child_owner(children, "c1"), "lead");
  // An unknown child gives no owner rather than an error.
  EXPECT_EQ(atb::worker::child_owner(children, "nobody"), std::nullopt);
  ASSERT_TRUE(h.run(atb::worker::release_child(children, "c1", std::chrono::seconds(2))).ok());
  EXPECT_TRUE(process_gone(pid));
  // The first release removed the entry, so a second one finds no such child.
  auto again = h.run(atb::worker::release_child(children, "c1", std::chrono::seconds(2)));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "unknown child c1");
}

}  // namespace
