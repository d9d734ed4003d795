// g++ 12 misreads the coroutine frame allocator of Asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <stdlib.h>

#include "broker/mcp/agent_mcp.hpp"
#include "e2e/spawn/spawn_harness.hpp"

namespace {

using namespace spawn_test;

// The `mcp remove` and `mcp add` runs with their time limits shortened.
class McpCommands : public ::testing::Test {
 protected:
  // The variables are set in the test process itself, from where the fake agent's runs inherit
  // them; each run adds a JSON line to the call log.
  void SetUp() override {
    h = std::make_unique<Harness>();
    calls = h->dir + "/calls.log";
    setenv("FAKE_AGENT_CALL_LOG", calls.c_str(), 1);
    unsetenv("HOME");
    unsetenv("USERPROFILE");
  }
  // Clears the fake agent's switches so that one test's hang does not carry over into the next.
  void TearDown() override {
    for (const char* v : {"FAKE_AGENT_CALL_LOG", "FAKE_AGENT_MCP_HANG", "FAKE_AGENT_MCP_ADD_EXIT"})
      unsetenv(v);
    h.reset();
  }
  // Runs the set-up to its end against a fake program in the harness's bin directory. Both limits
  // are 400 ms, so a hanging command costs a test less than half a second.
  atb::Result<std::vector<std::string>> configure(const std::string& program) {
    atb::mcp::McpSetup setup;
    setup.cli = h->bin + "/" + program;
    setup.agent_name = "w1";
    setup.cwd = h->dir;
    atb::mcp::McpCommandLimits limits{std::chrono::milliseconds(400), std::chrono::milliseconds(400)};
    return h->run(atb::mcp::configure_agent_mcp(std::move(setup), limits));
  }
  std::unique_ptr<Harness> h;
  std::string calls;
};

TEST_F(McpCommands, HangingAddIsKilledAndReported) {
  setenv("FAKE_AGENT_MCP_HANG", "add", 1);
  auto r = configure("droid");
  ASSERT_FALSE(r.ok());
  const std::string cli = h->bin + "/droid";
  // The whole text is compared, manual command included; the 0.4s is the 400 ms limit from
  // configure().
  EXPECT_EQ(r.error().message(),
            "failed to configure Agent Trellan MCP for " + cli + ": `" + cli +
                " mcp add` timed out after 0.4s. Please configure the Agent Trellan MCP server manually:\n  " +
                cli +
                " mcp add --env TRELLAN_API_KEY=<key> --env TRELLAN_BASE_URL=<url> agent-trellan -- npx -y "
                "agent-trellan mcp");
  auto ran = json_lines(calls);
  // Two remove runs come first, so index 2 is the add that hung and must have been killed.
  ASSERT_EQ(ran.size(), 3u);
  EXPECT_TRUE(wait_until([&] { return process_gone(ran[2]["pid"].get<int>()); }));
}

TEST_F(McpCommands, HangingRemoveIsBoundedAndAddStillRuns) {
  // Both remove runs hang here; each is cut off at its limit and the set-up still succeeds.
  setenv("FAKE_AGENT_MCP_HANG", "remove", 1);
  auto r = configure("droid");
  ASSERT_TRUE(r.ok()) << r.error().chain_text();
  auto ran = json_lines(calls);
  ASSERT_EQ(ran.size(), 3u);
  // argv holds the program, then mcp, then the subcommand at index 2.
  EXPECT_EQ(ran[2]["argv"][2], "add");
  EXPECT_TRUE(wait_until(
      [&] { return process_gone(ran[0]["pid"].get<int>()) && process_gone(ran[1]["pid"].get<int>()); }));
}

TEST_F(McpCommands, MissingProgramCannotRun) {
  atb::mcp::McpSetup setup;
  setup.cli = h->dir + "/nowhere/droid";
  setup.agent_name = "w1";
  setup.cwd = h->dir;
  // The default limits will do, as a program that does not exist fails at once instead of hanging.
  auto r = h->run(atb::mcp::configure_agent_mcp(std::move(setup)));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("could not run `" + h->dir +
                                     "/nowhere/droid mcp add`: No such file or directory"),
            std::string::npos);
}

}  // namespace
