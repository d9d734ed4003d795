// The command lines the broker builds, as the real programs take them:
// headless Claude Code gets each message as its prompt (no option swallows
// it), a terminal Claude Code started with positional arguments keeps
// running, and a Gemini CLI spawn leaves no key or token in the project
// folder nor in any file others may read.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "e2e/broker/polling.hpp"
#include "real_agents/home_seeds.hpp"
#include "real_agents/real_agent_run.hpp"

namespace atb_test::real_agents {
namespace {

TEST(HeadlessClaudeCode, TakesEachMessageAsItsPrompt) {
  RealAgentRun run;
  ASSERT_TRUE(run.ready()) << run.run().process().stderr_text();
  seed_claude(run.home(), run.project());
  auto reply = run.run().api().spawn("quiet", json{{"runtime", "headless"}, {"provider", "claude"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  ASSERT_TRUE(run.run().wait_event("worker_ready", "quiet", 1, 60s)) << run.context("quiet");

  const std::string marker = "HEADLESS" + std::to_string(::getpid());
  ASSERT_EQ(run.run().send("quiet", "Please answer " + marker + " briefly.").status, 200);
  // The program cannot reach its server here; what counts is that it ran
  // with the message as its prompt.
  EXPECT_TRUE(holds_within([&] { return !recorded_texts(run.home() / ".claude" / "projects", marker).empty(); },
                           60s))
      << "the run never had the message as its prompt\n" << run.context("quiet");
  EXPECT_EQ(run.worker_log("quiet").find("MCP config file not found"), std::string::npos) << run.context("quiet");
}

TEST(ClaudeCode, StartedWithPositionalArgumentsKeepsRunning) {
  RealAgentRun run;
  ASSERT_TRUE(run.ready()) << run.run().process().stderr_text();
  seed_claude(run.home(), run.project());
  auto reply = run.run().api().spawn("talker", json{{"cli", "claude"}, {"args", {"say hi"}}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  ASSERT_TRUE(run.run().wait_event("worker_ready", "talker", 1, 90s)) << run.context("talker");
  EXPECT_TRUE(run.run().events("agent_exit", "talker").empty()) << run.context("talker");
  // Its first prompt was the argument.
  EXPECT_TRUE(holds_within([&] { return !recorded_texts(run.home() / ".claude" / "projects", "say hi").empty(); },
                           30s))
      << run.context("talker");
  ASSERT_TRUE(run.release("talker")) << run.context("talker");
}

TEST(GeminiCli, SpawnLeavesNoSecretInTheProjectNorInAFileOthersMayRead) {
  RealAgentRun run;
  ASSERT_TRUE(run.ready()) << run.run().process().stderr_text();
  seed_gemini(run.home(), run.project());
  // Registered with the service, so the agent has a token of its own.
  auto reply = run.run().api().call("POST", "/api/spawn", json{{"name", "keeper"}, {"cli", "gemini"}}.dump());
  ASSERT_EQ(reply.status, 200) << reply.body;
  ASSERT_TRUE(run.run().wait_event("worker_ready", "keeper", 1, 90s)) << run.context("keeper");

  const auto secrets = run.service_secrets();
  ASSERT_FALSE(secrets.empty()) << run.run().service().state().dump();
  for (const auto& [folder, any_file] : {std::pair{run.project(), true}, std::pair{run.home(), false}}) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_regular_file(ec) || it->file_size(ec) > 16 * 1024 * 1024) continue;
      const std::string text = file_text(it->path());
      for (const auto& secret : secrets) {
        if (text.find(secret) == std::string::npos) continue;
        struct stat st {};
        ::stat(it->path().c_str(), &st);
        if (any_file)
          ADD_FAILURE() << it->path() << " in the project holds a secret";
        else
          EXPECT_EQ(st.st_mode & 077, 0u) << it->path() << " holds a secret and others may read it";
      }
    }
  }
  ASSERT_TRUE(run.release("keeper")) << run.context("keeper");
}

}  // namespace
}  // namespace atb_test::real_agents
