// Whole-process tests of the `headless` worker's frame loop: answers,
// refusals, names, and how it ends without a delivery.
#include <gtest/gtest.h>

#include "e2e/headless/headless_support.hpp"

namespace atb_test {
namespace {

// All the pings are written before the input closes, and the answers must come back in sending
// order, so frame i carries the id "p" + i. Only 42 is echoed. A negative number, a fraction, a
// string of digits and a payload that is an array are all answered with 0 rather than refused.
TEST(HeadlessFrames, PingAnswersItsTimestampOnlyWhenItIsANonNegativeInteger) {
  AgentFolder agents;
  auto w = start_headless(agents, {"claude"});
  const std::vector<std::pair<Json, uint64_t>> cases = {{{{"ts_ms", 42}}, 42},
                                                        {{{"ts_ms", -1}}, 0},
                                                        {{{"ts_ms", 1.5}}, 0},
                                                        {{{"ts_ms", "42"}}, 0},
                                                        {Json::array({42}), 0}};
  for (size_t i = 0; i < cases.size(); ++i) w->send("ping", cases[i].first, "p" + std::to_string(i));
  w->close_stdin();
  ASSERT_EQ(w->wait_exit(), 0);
  auto frames = w->frames();
  // Five pongs and the closing worker_exited make six frames. The check stops the test here, so
  // the loop below cannot index past the end.
  ASSERT_EQ(frames.size(), cases.size() + 1);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(frames[i]["type"], "pong");
    EXPECT_EQ(frames[i]["request_id"], "p" + std::to_string(i));
    EXPECT_EQ(frames[i]["payload"], Json({{"ts_ms", cases[i].second}})) << cases[i].first;
  }
  // The raw text is compared because parsed frames would hide the order of the keys.
  EXPECT_EQ(w->raw_lines().back(),
            R"({"v":2,"type":"worker_exited","request_id":null,"payload":{"code":null,"signal":null}})");
}

// The name given by --agent-name wins over the payload's. Without the option a string in
// agent.name is taken as it is, even an empty one, and a missing name or the number 5 falls back
// to "headless-" and the provider.
TEST(HeadlessFrames, InitWorkerNamesFollowTheOptionThenThePayload) {
  struct Case {
    std::vector<std::string> args;
    Json payload;
    std::string name;
  };
  const std::vector<Case> cases = {
      {{"claude"}, {{"agent", {{"name", "n1"}}}}, "n1"},
      {{"claude"}, Json::object(), "headless-claude"},
      {{"opencode"}, {{"agent", {{"name", 5}}}}, "headless-opencode"},
      {{"claude"}, {{"agent", {{"name", ""}}}}, ""},
      {{"claude", "--agent-name", "fixed"}, {{"agent", {{"name", "n1"}}}}, "fixed"},
  };
  AgentFolder agents;
  for (const auto& c : cases) {
    auto w = start_headless(agents, c.args);
    w->send("init_worker", c.payload, "i1");
    // A second init_worker gets its own worker_ready with the same name, so a repeated one is
    // neither ignored nor refused.
    w->send("init_worker", c.payload, "i2");
    w->close_stdin();
    ASSERT_EQ(w->wait_exit(), 0);
    auto ready = w->frames_of("worker_ready");
    ASSERT_EQ(ready.size(), 2u) << c.payload;
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(ready[i]["request_id"], "i" + std::to_string(i + 1));
      EXPECT_EQ(ready[i]["payload"], Json({{"name", c.name}, {"runtime", "headless"}})) << c.payload;
    }
  }
}

TEST(HeadlessFrames, RefusedLinesGetOneWorkerErrorEachAndTheWorkerKeepsListening) {
  AgentFolder agents;
  auto w = start_headless(agents, {"claude"}, {{"FAKE_HEADLESS_LOG", agents.path("log")}});
  w->send_line("");
  w->send_line("   ");
  w->send_line(R"({"v":2,"type":"Ping","request_id":"c1","payload":{}})");
  // This payload lacks delivery_id. Its refusal must not count as the worker's one delivery, or
  // the valid one below would go unanswered.
  w->send("deliver_trellan", {{"event_id", "e"}, {"from", "a"}, {"target", "b"}, {"body", "x"}}, "bad");
  // Spaces after the closing brace do not make a line invalid, so this ping is answered.
  w->send_line(R"({"v":2,"type":"ping","request_id":"sp","payload":{"ts_ms":7}}   )");
  w->send("deliver_trellan", delivery("d1", "hello"), "good");
  // The input is left open on purpose. The worker ends by itself once the valid delivery's run is
  // over.
  ASSERT_EQ(w->wait_exit(), 0);
  auto frames = w->frames();
  ASSERT_GE(frames.size(), 5u);
  // The empty and the blank line hold no request id to repeat, so their errors carry null. The
  // other two refusals name the frame they answer.
  const std::vector<std::pair<std::string, Json>> refusals = {{"invalid_frame", nullptr},
                                                              {"invalid_frame", nullptr},
                                                              {"unknown_type", "c1"},
                                                              {"invalid_delivery", "bad"}};
  for (size_t i = 0; i < refusals.size(); ++i) {
    EXPECT_EQ(frames[i]["type"], "worker_error") << i;
    EXPECT_EQ(frames[i]["payload"]["code"], refusals[i].first) << i;
    EXPECT_EQ(frames[i]["payload"]["retryable"], false) << i;
    EXPECT_EQ(frames[i]["request_id"], refusals[i].second) << i;
  }
  EXPECT_EQ(frames[2]["payload"]["message"], "unsupported message type 'Ping'");
  EXPECT_NE(frames[3]["payload"]["message"].get<std::string>().find("delivery_id"), std::string::npos);
  EXPECT_EQ(frames[4]["type"], "pong");
  EXPECT_EQ(frames[4]["payload"]["ts_ms"], 7);
  // The later valid delivery still runs.
  EXPECT_EQ(frame_types(w->frames_of("delivery_verified")).size(), 1u);
}

TEST(HeadlessFrames, EndingWithoutADeliverySendsOnlyWorkerExited) {
  AgentFolder agents;
  for (bool by_shutdown : {false, true}) {
    auto w = start_headless(agents, {"claude"}, {{"FAKE_HEADLESS_LOG", agents.path("log")}});
    if (by_shutdown) {
      w->send("shutdown_worker", {{"grace_ms", 2000}, {"reason", "release"}}, "s1");
      // This ping comes after the shutdown, so a pong in the list of types below would show that
      // the worker went on reading.
      w->send("ping", {{"ts_ms", 1}}, "after");
    } else {
      w->close_stdin();
    }
    ASSERT_EQ(w->wait_exit(), 0);
    EXPECT_EQ(frame_types(w->frames()), std::vector<std::string>{"worker_exited"}) << by_shutdown;
    EXPECT_EQ(w->frames()[0]["payload"], Json({{"code", nullptr}, {"signal", nullptr}}));
  }
  // The fake agent logs its start to this path, so an empty text shows that neither round ran an
  // agent.
  EXPECT_EQ(read_file(agents.path("log")), "");
}

// Standard output whose reader is gone: the run still happens, the status stays 0.
TEST(HeadlessFrames, ABrokenStandardOutputEndsOnlyTheWriter) {
  AgentFolder agents;
  std::string log = agents.path("log");
  // `in` feeds the worker and `out` takes its output. The read end of `out` is closed before the
  // fork, so no process ever holds it and the worker's first write already fails.
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  ::close(out[0]);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::setenv("PATH", agents.search_path().c_str(), 1);
    ::setenv("FAKE_HEADLESS_LOG", log.c_str(), 1);
    ::setenv("FAKE_HEADLESS_LINES", "100", 1);
    ::execl(ATB_BINARY, ATB_BINARY, "headless", "claude", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  Json init = {{"v", 2}, {"type", "init_worker"}, {"request_id", "i"}, {"payload", Json::object()}};
  Json deliver = {
      {"v", 2}, {"type", "deliver_trellan"}, {"request_id", "d"}, {"payload", delivery("d1", "go")}};
  std::string lines = init.dump() + "\n" + deliver.dump() + "\n";
  // Both frames go out in one write, small enough for the pipe to take whole even if the worker
  // has not started reading.
  ASSERT_EQ(::write(in[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  // Input stays open through the run: its end would stop the run.
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(in[1]);
  // A worker killed by SIGPIPE would fail here, as it would not have exited normally.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  Json entry = Json::parse(read_file(log), nullptr, false);
  EXPECT_EQ(entry["args"], Json({"-p", "--dangerously-skip-permissions", "--", "go"}));
}

}  // namespace
}  // namespace atb_test
