// The main program hands its `pty` subcommand to the small terminal-worker
// program beside it, which serves the agent the same way; it keeps the
// worker itself where a usage event is to be sent, since only it links what
// sending takes.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "e2e/pty_worker/worker_process.hpp"

namespace atb_test {
namespace {

namespace fs = std::filesystem;

std::string program_of(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename().string();
}

TEST(PtyWorkerProgram, RunsInTheSmallProgramUnlessAUsageEventIsToBeSent) {
  char home_template[] = "/tmp/atb-pty-program-XXXXXX";
  const std::string home = ::mkdtemp(home_template);
  struct Case {
    const char* label;
    std::map<std::string, std::string> env;
    const char* program;
  };
  const std::vector<Case> cases = {
      {"no write key", {{"AGENT_TRELLAN_TELEMETRY_KEY", ""}}, "agent-trellan-broker-pty"},
      {"a write key",
       {{"AGENT_TRELLAN_TELEMETRY_KEY", "k"},
        {"AGENT_TRELLAN_TELEMETRY_URL", "http://127.0.0.1:9"},
        {"HOME", home}},
       "agent-trellan-broker"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WorkerProcess w({fake_echo_agent()}, c.env);
    w.send("init_worker", {{"agent", {{"name", "a"}}}}, "i");
    // Served either way: the agent's prompt comes and the worker finds it ready.
    auto ready = w.wait_type("worker_ready", 30s);
    ASSERT_TRUE(ready) << w.stream_text();
    EXPECT_EQ(program_of(w.pid()), c.program);
    w.close_stdin();
    EXPECT_EQ(w.wait_exit(20s), std::optional<int>(0));
    EXPECT_EQ(w.frames().back()["type"], "worker_exited");
  }
  std::error_code ec;
  fs::remove_all(home, ec);
}

}  // namespace
}  // namespace atb_test
