// `swarm` against the real `init` as its child broker, with the service
// fake and the fake agent standing in for codex and claude.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "e2e/broker/broker_env.hpp"
#include "e2e/broker/broker_process.hpp"
#include "e2e/broker/fake_service_process.hpp"
#include "fakes/process_runner.hpp"

namespace atb_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Env = std::map<std::string, std::optional<std::string>>;

// The fake agent as codex and claude in `root`/bin, and swarm's environment
// with the service fake; `extra` set last (nullopt removes).
Env swarm_env(FakeServiceProcess& fake, const fs::path& root, const Env& extra) {
  for (const char* sub : {"bin", "home", "tmp", "project"}) fs::create_directories(root / sub);
  for (const char* cli : {"codex", "claude"})
    if (!fs::exists(root / "bin" / cli))
      fs::create_symlink(std::string(ATB_FAKES_DIR) + "/fake-agent", root / "bin" / cli);
  const char* path = std::getenv("PATH");
  Env env = {{"PATH", (root / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
             {"HOME", (root / "home").string()},
             {"TMPDIR", (root / "tmp").string()},
             {"XDG_DATA_HOME", (root / "home" / ".local" / "share").string()},
             {"VOSSMERE_BASE_URL", fake.base_url()},
             {"USER", "tester"},
             {"FAKE_AGENT_REPLY", "RESULT: ok"},
             // Codex is ready once its MCP server has booted.
             {"FAKE_AGENT_MCP_BOOT", "1"},
             // Claude Code run as root takes its permission bypass only in a sandbox.
             {"IS_SANDBOX", "1"},
             {"AGENT_TRELLAN_TELEMETRY_DISABLED", "1"},
             {"AGENT_TRELLAN_BROKER_LOG", "off"}};
  for (const char* name :
       {"TRELLAN_API_KEY", "TRELLAN_WORKSPACES_JSON", "TRELLAN_DEFAULT_WORKSPACE", "TRELLAN_BASE_URL",
        "VOSSMERE_WS_URL", "TRELLAN_BROKER_API_KEY", "AGENT_TRELLAN_DISABLE_VOSSMERE", "TRELLAN_AGENT_TYPE",
        "TRELLAN_DEFAULT_CHANNELS", "LOCALAPPDATA", "AGENT_TRELLAN_TELEMETRY_KEY"})
    env[name] = std::nullopt;
  for (const auto& [k, v] : extra) env[k] = v;
  return env;
}

// swarm run to its end in a fresh folder.
RunResult run_swarm(FakeServiceProcess& fake, const fs::path& root, std::vector<std::string> args,
                    const Env& extra = {}) {
  RunOptions o;
  o.env = swarm_env(fake, root, extra);
  o.args = {"swarm", "--project-dir", (root / "project").string()};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.timeout = std::chrono::seconds(110);
  return run_program(ATB_BINARY, o);
}

std::string run_id_of(const json& report) {
  return report.value("runId", "");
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

// A program that is not on the agent's PATH is refused at its spawn: the
// run ends with that reason, before any team waits.
TEST(SwarmAgainstInit, MissingAgentProgramIsRefusedAtItsSpawn) {
  FakeServiceProcess fake;
  TempDir dir;
  RunResult r = run_swarm(fake, fs::path(dir.path()),
                          {"--task", "say ok", "--teams", "2", "--cli", "no-such-agent-xyz", "--timeout", "90s"});
  ASSERT_FALSE(r.timed_out) << r.err;
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out, "");
  // The child broker's answer is split at its first ": " into a code and a message.
  EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(Error: failed to spawn worker swarm-team-1-\d+-\d+\n)"
                                                  R"([^]*broker request 'spawn_agent' failed \(program not )"
                                                  R"(found\): no-such-agent-xyz\n)")))
      << r.err;
  EXPECT_EQ(r.err.find("spawning team 2/2"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("waiting for results"), std::string::npos) << r.err;
}

// An agent that prints its banner and exits 1, or is killed, has no
// result: its teams failed, whatever it printed, and a run without any
// result exits 1.
TEST(SwarmAgainstInit, AgentsThatEndWithoutAResultFailTheirTeams) {
  struct Row {
    std::string label;
    Env env;
    std::string message;
  };
  // When the broker could not learn how the agent ended, the team fails all the same.
  const std::string unknown = "agent ended without a result, and how it ended was never reported";
  const Row rows[] = {
      {"exit 1 after the banner", {{"FAKE_AGENT_EXIT", "1"}}, "agent exited with code 1 without a result"},
      {"killed after the banner", {{"FAKE_AGENT_SIGNAL", "9"}}, "agent ended by signal SIGKILL without a result"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    FakeServiceProcess fake;
    TempDir dir;
    RunResult r = run_swarm(fake, fs::path(dir.path()),
                            {"--task", "say ok", "--teams", "2", "--cli", "codex", "--timeout", "90s"}, row.env);
    ASSERT_FALSE(r.timed_out) << r.err;
    EXPECT_EQ(r.exit_code, 1) << r.err;
    json report = json::parse(r.out, nullptr, false);
    ASSERT_TRUE(report.is_object()) << r.out << r.err;
    EXPECT_EQ(report["status"], "failed") << r.out;
    EXPECT_EQ(report["results"], json::array()) << r.out;
    ASSERT_EQ(report["errors"].size(), 2u) << r.out;
    for (const auto& error : report["errors"]) {
      EXPECT_EQ(error["code"], "agent_failed") << r.out;
      const std::string message = error.value("message", "");
      EXPECT_TRUE(message == row.message || message == unknown) << r.out;
    }
    EXPECT_EQ(r.err.find("completed via"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Error: no team produced a result; 2 team(s) failed"), std::string::npos) << r.err;
  }
}

// A pipeline whose first stage's agent exits 1: the stages after it are
// never spawned and are reported not run.
TEST(SwarmAgainstInit, PipelineStagesAfterAFailedOneAreNotRun) {
  FakeServiceProcess fake;
  TempDir dir;
  RunResult r = run_swarm(fake, fs::path(dir.path()),
                          {"--task", "say ok", "--teams", "3", "--pattern", "pipeline", "--cli", "codex",
                           "--timeout", "90s"},
                          {{"FAKE_AGENT_EXIT", "1"}});
  ASSERT_FALSE(r.timed_out) << r.err;
  EXPECT_EQ(r.exit_code, 1) << r.err;
  json report = json::parse(r.out, nullptr, false);
  ASSERT_TRUE(report.is_object()) << r.out << r.err;
  const std::string id = run_id_of(report);
  EXPECT_EQ(report["status"], "failed") << r.out;
  EXPECT_EQ(report["results"], json::array()) << r.out;
  ASSERT_EQ(report["errors"].size(), 3u) << r.out;
  EXPECT_EQ(report["errors"][0]["unitId"], "swarm-stage-1-" + id);
  EXPECT_EQ(report["errors"][0]["code"], "agent_failed");
  for (int stage : {2, 3}) {
    EXPECT_EQ(report["errors"][stage - 1]["unitId"], "swarm-stage-" + std::to_string(stage) + "-" + id);
    EXPECT_EQ(report["errors"][stage - 1]["code"], "not_run") << r.out;
  }
  EXPECT_EQ(r.err.find("spawning stage 2/3"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(" completed ("), std::string::npos) << r.err;
}

// Claude Code held on a question only a person answers: the team fails
// naming it at once, and the pipeline hands nothing on to the next stage.
TEST(SwarmAgainstInit, AnAgentHeldOnADialogFailsNamingIt) {
  FakeServiceProcess fake;
  TempDir dir;
  RunResult r = run_swarm(fake, fs::path(dir.path()),
                          {"--task", "say ok", "--teams", "2", "--pattern", "pipeline", "--cli", "claude",
                           "--timeout", "90s"},
                          {{"FAKE_AGENT_DIALOG", "api-key"}});
  ASSERT_FALSE(r.timed_out) << r.err;
  EXPECT_EQ(r.exit_code, 1) << r.err;
  json report = json::parse(r.out, nullptr, false);
  ASSERT_TRUE(report.is_object()) << r.out << r.err;
  EXPECT_EQ(report["status"], "failed") << r.out;
  ASSERT_EQ(report["errors"].size(), 2u) << r.out;
  EXPECT_EQ(report["errors"][0]["code"], "agent_failed") << r.out;
  EXPECT_EQ(report["errors"][0]["message"],
            "agent waits on a start-up dialog only a person can answer: \"Detected a custom API key in your "
            "environment\"")
      << r.out;
  EXPECT_EQ(report["errors"][1]["code"], "not_run") << r.out;
  EXPECT_EQ(r.err.find("completed via"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("spawning stage 2/2"), std::string::npos) << r.err;
}

// Codex whose MCP server never shows it booted is not ready, and its task
// waits: the broker's idle report before the task arrived is no result.
// The time limit ends before the broker's readiness fallback would deliver it.
TEST(SwarmAgainstInit, IdleBeforeTheTaskArrivedIsNoResult) {
  FakeServiceProcess fake;
  TempDir dir;
  RunResult r = run_swarm(fake, fs::path(dir.path()),
                          {"--task", "say ok", "--teams", "1", "--cli", "codex", "--timeout", "23s"},
                          {{"FAKE_AGENT_MCP_BOOT", std::nullopt}});
  ASSERT_FALSE(r.timed_out) << r.err;
  json report = json::parse(r.out, nullptr, false);
  ASSERT_TRUE(report.is_object()) << r.out << r.err;
  EXPECT_EQ(report["status"], "failed") << r.out;
  EXPECT_EQ(report["results"], json::array()) << r.out;
  ASSERT_EQ(report["errors"].size(), 1u) << r.out;
  EXPECT_EQ(report["errors"][0]["code"], "timeout") << r.out;
  EXPECT_EQ(r.err.find("treating as completed"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("completed via"), std::string::npos) << r.err;
}

// Ctrl-C while a pipeline stage works: the stage was stopped, not timed out.
TEST(SwarmAgainstInit, CtrlCStopsAPipelineStage) {
  FakeServiceProcess fake;
  TempDir dir;
  const fs::path root(dir.path());
  BrokerProcess::Options o;
  o.subcommand = "swarm";
  o.own_group = true;
  o.args = {"--project-dir", (root / "project").string(), "--task", "say ok", "--teams", "2", "--pattern",
            "pipeline", "--cli", "codex", "--timeout", "1h"};
  // No result ever: the stage waits until the signal.
  for (auto& [k, v] : swarm_env(fake, root, {{"FAKE_AGENT_REPLY", std::nullopt}})) {
    if (v)
      o.env[k] = *v;
    else
      o.unset.insert(k);
  }
  BrokerProcess swarm(std::move(o), ATB_BINARY);
  ASSERT_TRUE(swarm.wait_stderr("[swarm] waiting for swarm-stage-1-", std::chrono::seconds(60)))
      << swarm.stderr_text();
  ASSERT_EQ(::kill(-swarm.pid(), SIGINT), 0);
  auto status = swarm.wait_exit(std::chrono::seconds(60));
  ASSERT_TRUE(status) << swarm.stderr_text();
  EXPECT_EQ(*status, 128 + SIGINT) << swarm.stderr_text();
  const std::string err = swarm.stderr_text();
  EXPECT_TRUE(std::regex_search(err, std::regex(R"(\[swarm\] swarm-stage-1-\d+-\d+ stopped\n)"))) << err;
  EXPECT_EQ(err.find("timed out"), std::string::npos) << err;
  EXPECT_NE(err.find("[swarm] stopped by SIGINT; released 1 worker(s)"), std::string::npos) << err;
}

}  // namespace
}  // namespace atb_test
