// `swarm` against the real `init` as its child broker, with the service
// fake and the fake agent standing in for codex.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "e2e/broker/broker_env.hpp"
#include "e2e/broker/fake_service_process.hpp"
#include "fakes/process_runner.hpp"

namespace atb_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// swarm run with the fake agent as codex and the service fake, in a fresh folder.
RunResult run_swarm(FakeServiceProcess& fake, const fs::path& root, std::vector<std::string> args) {
  for (const char* sub : {"bin", "home", "tmp", "project"}) fs::create_directories(root / sub);
  if (!fs::exists(root / "bin" / "codex"))
    fs::create_symlink(std::string(ATB_FAKES_DIR) + "/fake-agent", root / "bin" / "codex");
  RunOptions o;
  o.args = {"swarm", "--project-dir", (root / "project").string()};
  o.args.insert(o.args.end(), args.begin(), args.end());
  const char* path = std::getenv("PATH");
  o.env = {{"PATH", (root / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
           {"HOME", (root / "home").string()},
           {"TMPDIR", (root / "tmp").string()},
           {"XDG_DATA_HOME", (root / "home" / ".local" / "share").string()},
           {"VOSSMERE_BASE_URL", fake.base_url()},
           {"USER", "tester"},
           {"FAKE_AGENT_REPLY", "RESULT: ok"},
           // Codex is ready once its MCP server has booted.
           {"FAKE_AGENT_MCP_BOOT", "1"},
           {"AGENT_TRELLAN_TELEMETRY_DISABLED", "1"},
           {"AGENT_TRELLAN_BROKER_LOG", "off"}};
  for (const char* name :
       {"TRELLAN_API_KEY", "TRELLAN_WORKSPACES_JSON", "TRELLAN_DEFAULT_WORKSPACE", "TRELLAN_BASE_URL",
        "VOSSMERE_WS_URL", "TRELLAN_BROKER_API_KEY", "AGENT_TRELLAN_DISABLE_VOSSMERE", "TRELLAN_AGENT_TYPE",
        "TRELLAN_DEFAULT_CHANNELS", "LOCALAPPDATA", "AGENT_TRELLAN_TELEMETRY_KEY"})
    o.env[name] = std::nullopt;
  o.timeout = std::chrono::seconds(110);
  return run_program(ATB_BINARY, o);
}

TEST(SwarmAgainstInit, OneTeamOfTheFakeCodexRunsToACompletedReport) {
  FakeServiceProcess fake;
  TempDir dir;
  RunResult r = run_swarm(fake, fs::path(dir.path()),
                          {"--task", "say ok", "--teams", "1", "--cli", "codex", "--timeout", "120s"});
  ASSERT_FALSE(r.timed_out) << r.err;
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json report = json::parse(r.out);
  EXPECT_EQ(report["status"], "completed") << r.out;
  ASSERT_EQ(report["results"].size(), 1u) << r.out;
  // The marker's text runs to the end of the chunk it came in, which may
  // hold the agent's next lines too.
  EXPECT_EQ(report["results"][0]["output"].get<std::string>().rfind("ok", 0), 0u) << r.out;
  EXPECT_NE(r.err.find("completed via stream"), std::string::npos) << r.err;
  // The child broker's ephemeral folder (its worker logs hold the task) goes with the run.
  for (auto& e : fs::directory_iterator(fs::path(dir.path()) / "tmp"))
    EXPECT_NE(e.path().filename().string().rfind("agent-trellan-ephemeral-", 0), 0u) << e.path();
}

// A program that does not exist never runs: its teams fail with the
// worker's error, and a run without any result exits non-zero.
TEST(SwarmAgainstInit, MissingAgentProgramFailsItsTeams) {
  FakeServiceProcess fake;
  TempDir dir;
  RunResult r = run_swarm(fake, fs::path(dir.path()),
                          {"--task", "say ok", "--teams", "2", "--cli", "no-such-agent-xyz", "--timeout", "90s"});
  ASSERT_FALSE(r.timed_out) << r.err;
  EXPECT_EQ(r.exit_code, 1) << r.err;
  json report = json::parse(r.out, nullptr, false);
  ASSERT_TRUE(report.is_object()) << r.out << r.err;
  EXPECT_EQ(report["status"], "failed") << r.out;
  EXPECT_EQ(report["results"], json::array()) << r.out;
  ASSERT_EQ(report["errors"].size(), 2u) << r.out;
  for (const auto& error : report["errors"]) {
    EXPECT_EQ(error["code"], "agent_failed") << r.out;
    EXPECT_NE(error["message"].get<std::string>(), "") << r.out;
  }
  EXPECT_EQ(r.out.find("agent exited with no output"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace atb_test
