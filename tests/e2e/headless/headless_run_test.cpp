// Whole-process tests of one headless run: the agent's command line, its
// output as frames, the outcome, and how a stop or the worker's death ends it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e/headless/headless_support.hpp"

namespace atb_test {
namespace {

// Each case runs a fresh worker and compares what the fake agent recorded about its own start: its
// name, arguments, prompt and OPENCODE_PERMISSION. Options after the worker's "--" are passed on
// ahead of the message.
TEST(HeadlessRun, AgentCommandLinesAndEnvironment) {
  struct Case {
    std::vector<std::string> worker_args;
    std::string body;
    Json args;
    Json permission;
  };
  // Kept as a string and not parsed, so the value the agent saw must match it character for
  // character.
  const std::string permission = R"({"*":"allow","external_directory":{"*":"allow"}})";
  ASSERT_EQ(permission.size(), 48u);
  // In the claude cases "--" stands before the message whatever it looks like. For opencode it
  // appears only with the message that starts with a dash: "hi there" gives run "hi there", while
  // "--help" gives run -- "--help".
  const std::vector<Case> cases = {
      {{"claude", "--", "--model", "m1"},
       "two words",
       {"-p", "--dangerously-skip-permissions", "--model", "m1", "--", "two words"},
       nullptr},
      // Options that take several values, as the broker's MCP set-up and a user give them:
      // the message stays the prompt (the stand-in fails as Claude Code does otherwise).
      {{"claude", "--", "--mcp-config={}", "--allowedTools", "Bash", "--mcp-config", "{}"},
       "hello from r5, please reply",
       {"-p", "--dangerously-skip-permissions", "--mcp-config={}", "--allowedTools", "Bash", "--mcp-config", "{}",
        "--", "hello from r5, please reply"},
       nullptr},
      {{"opencode"}, "hi there", {"run", "hi there"}, permission},
      {{"claude"}, "-x", {"-p", "--dangerously-skip-permissions", "--", "-x"}, nullptr},
      {{"opencode"}, "--help", {"run", "--", "--help"}, permission},
      {{"claude"}, " -not first", {"-p", "--dangerously-skip-permissions", "--", " -not first"}, nullptr},
  };
  AgentFolder agents;
  for (const auto& c : cases) {
    std::string log = agents.path("log"), runs = agents.path("runs");
    // Both files are shared by the cases. A leftover from the case before could pass for this
    // run's record.
    std::remove(log.c_str());
    std::remove(runs.c_str());
    auto w = start_headless(agents, c.worker_args,
                            {{"FAKE_HEADLESS_LOG", log}, {"FAKE_HEADLESS_RUNS_LOG", runs}, {"OPENCODE_PERMISSION", ""}});
    w->send("deliver_trellan", delivery("d1", c.body), "r1");
    ASSERT_EQ(w->wait_exit(), 0);
    // The run went through with the message as its prompt.
    EXPECT_EQ(read_file(runs), Json(c.body).dump() + "\n") << c.body;
    // Parsing without exceptions turns a missing or broken log into a failed check that names the
    // case.
    Json entry = Json::parse(read_file(log), nullptr, false);
    ASSERT_TRUE(entry.is_object()) << c.body;
    EXPECT_EQ(entry["program"], c.worker_args[0]);
    EXPECT_EQ(entry["args"], c.args) << c.body;
    // The worker's own value stays for claude; opencode's is replaced.
    EXPECT_EQ(entry["opencode_permission"], c.permission.is_null() ? Json("") : c.permission) << c.body;
  }
}

// The list of types fixes the order: three frames about the delivery, the ack, one worker_stream
// for each line of output, then the outcome and worker_exited. No init_worker is sent, so the
// agent goes by its default name.
TEST(HeadlessRun, ASuccessfulRunSendsTheWholeSequenceUnderTheStartUpName) {
  AgentFolder agents;
  // The doubled backslashes leave the escapes for the fake agent to expand. The output has a CRLF
  // ending, an empty line and a last line without a newline, and must arrive as "a", "b", "" and
  // "c".
  auto w = start_headless(agents, {"claude"}, {{"FAKE_HEADLESS_STDOUT", "a\\r\\nb\\n\\nc"}});
  w->send("deliver_trellan", delivery("d1", "hello"), "r1");
  ASSERT_EQ(w->wait_exit(), 0);
  auto frames = w->frames();
  EXPECT_EQ(frame_types(frames),
            (std::vector<std::string>{"delivery_queued", "delivery_injected", "delivery_active",
                                      "delivery_ack", "worker_stream", "worker_stream", "worker_stream",
                                      "worker_stream", "delivery_verified", "worker_exited"}));
  ASSERT_EQ(frames.size(), 10u);
  const Json& queued = frames[0]["payload"];
  EXPECT_EQ(queued["agent"], "headless-claude");
  EXPECT_TRUE(queued["timestamp"].is_number_integer());
  // Both payloads are equal as a whole, the timestamp included, so the two frames must carry the
  // same instant.
  EXPECT_EQ(frames[1]["payload"], queued);
  EXPECT_EQ(frames[2]["payload"],
            Json({{"delivery_id", "d1"}, {"event_id", "ev-d1"}, {"pattern", "headless:claude"}}));
  EXPECT_EQ(frames[3]["request_id"], "r1");
  EXPECT_EQ(frames[3]["payload"], Json({{"delivery_id", "d1"}, {"event_id", "ev-d1"}}));
  EXPECT_EQ(chunks(*w, "stdout"), (std::vector<std::string>{"a", "b", "", "c"}));
  // The ack carries the delivery's request id r1, but the final verdict carries null.
  EXPECT_TRUE(frames[8]["request_id"].is_null());
  EXPECT_EQ(frames[9]["payload"], Json({{"code", 0}, {"signal", nullptr}}));
  EXPECT_EQ(w->raw_lines()[4],
            R"({"v":2,"type":"worker_stream","request_id":null,"payload":{"chunk":"a","stream":"stdout"}})");
}

// The worker itself exits with 0 in each case. How the agent ended is told by the reason in
// delivery_failed and by worker_exited, which holds either a code or a signal name and null for
// the other.
TEST(HeadlessRun, OutcomesOfFailedRuns) {
  struct Case {
    std::string label;
    std::map<std::string, std::string> env;
    bool no_agent;
    std::vector<std::string> types;
    std::string reason_prefix;
    Json exited;
  };
  const std::vector<Case> cases = {
      {"exit 2",
       {{"FAKE_HEADLESS_EXIT", "2"}},
       false,
       {"delivery_ack", "delivery_failed", "worker_exited"},
       "claude exited with code 2",
       {{"code", 2}, {"signal", nullptr}}},
      {"not found",
       {},
       true,
       {"delivery_failed", "worker_error", "worker_exited"},
       "failed to spawn claude: No such file or directory",
       {{"code", 1}, {"signal", nullptr}}},
      {"signal",
       {{"FAKE_HEADLESS_SIGNAL", "15"}},
       false,
       {"delivery_ack", "delivery_failed", "worker_exited"},
       "claude was ended by signal SIGTERM",
       {{"code", nullptr}, {"signal", "SIGTERM"}}},
  };
  AgentFolder agents;
  for (const auto& c : cases) {
    auto env = c.env;
    // start_headless adds its own PATH only when none is given, so this one stays and no claude is
    // found on it.
    if (c.no_agent) env["PATH"] = agents.empty_search_path();
    auto w = start_headless(agents, {"claude"}, env);
    w->send("deliver_trellan", delivery("d1", "hello"), "r1");
    ASSERT_EQ(w->wait_exit(), 0) << c.label;
    auto frames = w->frames();
    ASSERT_GE(frames.size(), 3u);
    // Skips the three frames sent ahead of the agent's start. What is left begins with the ack if
    // the agent started and with delivery_failed if it did not.
    std::vector<Json> tail(frames.begin() + 3, frames.end());
    EXPECT_EQ(frame_types(tail), c.types) << c.label;
    auto failed = w->frames_of("delivery_failed");
    ASSERT_EQ(failed.size(), 1u) << c.label;
    std::string reason = failed[0]["payload"]["reason"];
    // rfind with position 0 matches only at the start, so this tests for a prefix and lets more
    // text follow.
    EXPECT_EQ(reason.rfind(c.reason_prefix, 0), 0u) << reason;
    EXPECT_TRUE(failed[0]["request_id"].is_null());
    if (c.no_agent) {
      auto error = w->frames_of("worker_error").at(0);
      EXPECT_EQ(error["request_id"], "r1");
      EXPECT_EQ(error["payload"],
                Json({{"code", "spawn_failed"}, {"message", reason}, {"retryable", false}}));
    }
    // An agent that could not be started is reported with code 1, though no process ever returned
    // it.
    EXPECT_EQ(frames.back()["payload"], c.exited) << c.label;
  }
}

// A program argument ends at its first NUL, so "abc\0def" would reach the agent as "abc". The
// delivery must fail as a spawn failure instead, without an ack.
TEST(HeadlessRun, AMessageHoldingNulFailsItsDeliveryAndNoAgentRuns) {
  AgentFolder agents;
  // The lengths are given because a string built from the bare literal would stop at the NUL. The
  // first one is 3 + 1 + 3 = 7 bytes.
  for (const std::string& body : {std::string("abc\0def", 7), std::string("\0", 1), std::string("-x\0y", 4)}) {
    SCOPED_TRACE(Json(body).dump());
    std::string log = agents.path("log");
    // The last check of the round is that this file does not exist, so it must not be there
    // beforehand.
    std::remove(log.c_str());
    auto w = start_headless(agents, {"claude"}, {{"FAKE_HEADLESS_LOG", log}});
    w->send("deliver_trellan", delivery("d1", body), "r1");
    ASSERT_EQ(w->wait_exit(), 0);
    EXPECT_TRUE(w->frames_of("delivery_verified").empty());
    EXPECT_TRUE(w->frames_of("delivery_ack").empty());
    auto failed = w->frames_of("delivery_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(
        failed[0]["payload"]["reason"],
        "failed to spawn claude: an argument holds a NUL character, which no program argument can carry");
    auto error = w->frames_of("worker_error");
    ASSERT_EQ(error.size(), 1u);
    EXPECT_EQ(error[0]["payload"]["code"], "spawn_failed");
    EXPECT_EQ(error[0]["request_id"], "r1");
    // The agent never ran with a cut-short message.
    EXPECT_FALSE(std::filesystem::exists(log));
  }
}

TEST(HeadlessRun, InvalidUtf8StopsOnlyThatStreamAndTheStreamIsStillDrained) {
  // 6000 lines after the bad one overflow the pipe: a closed pipe would kill the agent.
  for (std::string bad : {"stdout", "stderr"}) {
    // The two streams swap roles between rounds, so neither is covered by the other's handling.
    std::string good = bad == "stdout" ? "stderr" : "stdout";
    AgentFolder agents;
    auto w = start_headless(
        agents, {"claude"},
        {{bad == "stdout" ? "FAKE_HEADLESS_STDOUT" : "FAKE_HEADLESS_STDERR", "a\\n\\xff\\xfe\\nnot sent\\n"},
         {good == "stdout" ? "FAKE_HEADLESS_STDOUT" : "FAKE_HEADLESS_STDERR", "g1\\ng2"},
         {"FAKE_HEADLESS_LINES", "6000"},
         {"FAKE_HEADLESS_LINES_STREAM", bad}});
    w->send("deliver_trellan", delivery("d1", "hello"), "r1");
    ASSERT_EQ(w->wait_exit(), 0);
    // Only "a" precedes the invalid bytes. The bad line, "not sent" and the 6000 lines after it
    // are dropped, while the other stream arrives complete.
    EXPECT_EQ(chunks(*w, bad), std::vector<std::string>{"a"}) << bad;
    EXPECT_EQ(chunks(*w, good), (std::vector<std::string>{"g1", "g2"})) << bad;
    EXPECT_EQ(w->frames_of("delivery_verified").size(), 1u) << bad;
  }
}

// The grandchild inherits the agent's standard output and writes only after the release file
// appears. A worker that reported the outcome as soon as the agent exited would send
// delivery_verified without the grandchild's line before it.
TEST(HeadlessRun, TheOutcomeWaitsForAGrandchildThatHoldsStandardOutput) {
  AgentFolder agents;
  std::string release = agents.path("release");
  auto w =
      start_headless(agents, {"claude"},
                     {{"FAKE_HEADLESS_GRANDCHILD", release}, {"FAKE_HEADLESS_PID_FILE", agents.path("pid")}});
  w->send("deliver_trellan", delivery("d1", "hello"), "r1");
  pid_t agent = read_pid(agents.path("pid"));
  ASSERT_GT(agent, 0);
  // The agent must have ended before the release. Otherwise the line could arrive while the agent
  // still runs, and the test would show nothing about waiting.
  ASSERT_TRUE(wait_gone(agent));
  touch(release);
  ASSERT_EQ(w->wait_exit(), 0);
  auto types = frame_types(w->frames());
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(types.end() - 3, types.end()),
            (std::vector<std::string>{"worker_stream", "delivery_verified", "worker_exited"}));
  EXPECT_EQ(chunks(*w, "stdout"), std::vector<std::string>{"grandchild done"});
}

TEST(HeadlessRun, FramesAfterTheDeliveryStayUnanswered) {
  AgentFolder agents;
  std::string hold = agents.path("hold");
  auto w = start_headless(agents, {"claude"},
                          {{"FAKE_HEADLESS_HOLD", hold}, {"FAKE_HEADLESS_PID_FILE", agents.path("pid")}});
  w->send("deliver_trellan", delivery("d1", "hello"), "r1");
  // A pid on file means that the agent has started, so the frames below are sent during the run.
  // The hold file is created only after them, which keeps the run from ending first.
  ASSERT_GT(read_pid(agents.path("pid")), 0);
  w->send("ping", {{"ts_ms", 5}}, "p");
  w->send("init_worker", Json::object(), "i");
  w->send("deliver_trellan", delivery("d2", "again"), "r2");
  touch(hold);
  ASSERT_EQ(w->wait_exit(), 0);
  // The whole list is compared, so a pong, a worker_ready or a second delivery_queued would fail
  // the test.
  EXPECT_EQ(frame_types(w->frames()),
            (std::vector<std::string>{"delivery_queued", "delivery_injected", "delivery_active",
                                      "delivery_ack", "delivery_verified", "worker_exited"}));
}

TEST(HeadlessRun, AStopEndsTheAgentAndEveryProcessItStarted) {
  enum class Stop { ShutdownFrame, EndOfInput, Sigterm, Sighup, SigtermIgnored, Sigkill };
  struct Case {
    Stop stop;
    Json exited;  // null: not looked at
  };
  // SIGHUP to the worker also reaches the agent as SIGTERM. Only the agent that ignores SIGTERM
  // ends by SIGKILL. A worker that is itself killed cannot report anything, hence the null.
  const std::vector<Case> cases = {
      {Stop::ShutdownFrame, {{"code", nullptr}, {"signal", "SIGTERM"}}},
      {Stop::EndOfInput, {{"code", nullptr}, {"signal", "SIGTERM"}}},
      {Stop::Sigterm, {{"code", nullptr}, {"signal", "SIGTERM"}}},
      {Stop::Sighup, {{"code", nullptr}, {"signal", "SIGTERM"}}},
      {Stop::SigtermIgnored, {{"code", nullptr}, {"signal", "SIGKILL"}}},
      {Stop::Sigkill, nullptr},
  };
  AgentFolder agents;
  for (const auto& c : cases) {
    // Each case gets its own pid files. With shared ones read_pid would return at once with a
    // process of the case before.
    std::string tag = std::to_string(static_cast<int>(c.stop));
    // The file "never" is not created, so neither the agent nor its grandchild ends on its own
    // before the stop.
    std::map<std::string, std::string> env = {
        {"FAKE_HEADLESS_GRANDCHILD", agents.path("never")},
        {"FAKE_HEADLESS_GRANDCHILD_PID_FILE", agents.path("gpid" + tag)},
        {"FAKE_HEADLESS_PID_FILE", agents.path("pid" + tag)},
        {"FAKE_HEADLESS_HOLD", agents.path("never")}};
    if (c.stop == Stop::SigtermIgnored) env["FAKE_HEADLESS_IGNORE_TERM"] = "1";
    auto w = start_headless(agents, {"claude"}, env);
    w->send("deliver_trellan", delivery("d1", "hello"), "r1");
    // Both pids are awaited before the stop, so both processes are known to be running when it
    // comes.
    pid_t agent = read_pid(agents.path("pid" + tag));
    pid_t grandchild = read_pid(agents.path("gpid" + tag));
    ASSERT_GT(agent, 0);
    ASSERT_GT(grandchild, 0);
    switch (c.stop) {
      case Stop::ShutdownFrame:
        w->send("shutdown_worker", {{"grace_ms", 2000}, {"reason", "release"}}, "s");
        break;
      case Stop::EndOfInput:
        w->close_stdin();
        break;
      case Stop::Sigterm:
      // The signal goes to the worker's pid alone. That the agent and grandchild end as well is
      // the worker's doing.
      case Stop::SigtermIgnored:
        ::kill(w->pid(), SIGTERM);
        break;
      case Stop::Sighup:
        ::kill(w->pid(), SIGHUP);
        break;
      case Stop::Sigkill:
        ::kill(w->pid(), SIGKILL);
        break;
    }
    auto status = w->wait_exit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(wait_gone(agent)) << tag;
    EXPECT_TRUE(wait_gone(grandchild)) << tag;
    if (c.exited.is_null()) continue;
    EXPECT_EQ(*status, 0) << tag;
    auto frames = w->frames();
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames.back()["payload"], c.exited) << tag;
    auto failed = w->frames_of("delivery_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["payload"]["reason"],
              "claude was ended by signal " + c.exited["signal"].get<std::string>());
  }
}

// The test's reader is paused until the agent is stuck in a write, then resumed. After that all
// 2000 lines must arrive in order, which shows that the worker holds the agent back instead of
// dropping output.
TEST(HeadlessRun, NoLineIsLostWhileTheBrokerStopsReading) {
  AgentFolder agents;
  std::string mark = agents.path("mark");
  std::string pid_file = agents.path("agent-pid");
  auto w = start_headless(agents, {"claude"},
                          {{"FAKE_HEADLESS_LINES", "2000"},
                           {"FAKE_HEADLESS_LINE_BYTES", "100"},
                           {"FAKE_HEADLESS_MARK", "300:" + mark},
                           {"FAKE_HEADLESS_PID_FILE", pid_file}});
  // Paused before the delivery, so nothing of the run is read until resume_reading.
  w->pause_reading();
  w->send("deliver_trellan", delivery("d1", "hello"), "r1");
  const pid_t agent = read_pid(pid_file);
  ASSERT_GT(agent, 0);
  // The condition looks at the file's existence and not at its text, so an empty mark file is
  // enough.
  wait_file(mark, [&](const std::string&) { return std::filesystem::exists(mark); });
  ASSERT_TRUE(std::filesystem::exists(mark));
  // 2000 lines outgrow both pipes and the frame channel: with nobody reading,
  // the agent ends up blocked writing to its pipe, the channel full behind it.
  const auto blocked_in_write = [&] {
    // On Linux wchan names the kernel function a process sleeps in. A search for part of the name
    // also accepts variants of pipe_write, and a file that cannot be read counts as not blocked.
    std::ifstream in("/proc/" + std::to_string(agent) + "/wchan");
    std::string where;
    in >> where;
    return where.find("pipe_write") != std::string::npos;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool blocked = blocked_in_write();
  // The agent blocks only after everything between it and the test has filled up, so its state is
  // polled for up to 60 seconds.
  while (!blocked && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    blocked = blocked_in_write();
  }
  w->resume_reading();  // before any check, so a failure cannot leave the worker stuck
  ASSERT_TRUE(blocked);
  ASSERT_EQ(w->wait_exit(), 0);
  auto lines = chunks(*w, "stdout");
  ASSERT_EQ(lines.size(), 2000u);
  for (size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i].rfind("line " + std::to_string(i) + " ", 0), 0u) << i;
    // Each line is 100 bytes with its newline, which the chunk leaves out.
    ASSERT_EQ(lines[i].size(), 99u);
  }
  EXPECT_EQ(w->frames().back()["payload"]["code"], 0);
}

}  // namespace
}  // namespace atb_test
