// A whole broker starting a stand-in of Claude Code that turns down command
// lines as the real program does: the agent's own positional arguments after
// the broker's MCP set-up, and an agent that ends before it is ready.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/listen_api/api_broker.hpp"

namespace {

using atb_test::ApiBroker;
using Json = nlohmann::json;

// Reads a file with one JSON value per line. A line that does not parse is kept as a discarded
// value, so it still counts in the size, and a file that cannot be opened gives an empty list.
std::vector<Json> json_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<Json> out;
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(Json::parse(line, nullptr, false));
  return out;
}

// Waits for an event of `kind` for `name` in the replay buffer.
Json wait_event(ApiBroker& broker, const std::string& kind, const std::string& name) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    auto replay = broker.call("GET", "/api/events/replay").json();
    if (replay.is_object() && replay["events"].is_array())
      for (const auto& e : replay["events"])
        if (e.value("kind", "") == kind && e.value("name", "") == name) return e;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Null marks the timeout; callers test is_object() before they use the event.
  return nullptr;
}

TEST(ClaudeCommandLine, PositionalArgumentsAfterTheMcpServerStayArguments) {
  atb_test::TempDir logs;
  const std::string calls = logs.path() + "/calls.log";
  // ApiBroker sets the family to generic and applies this map afterwards, so the value given here
  // wins.
  ApiBroker broker({}, {{"FAKE_AGENT_FAMILY", "claude"}, {"FAKE_AGENT_CALL_LOG", calls}});
  ASSERT_TRUE(broker.started()) << broker.process().stderr_text();
  auto spawned = broker.call("POST", "/api/spawn",
                             Json{{"name", "c1"}, {"cli", "claude"}, {"args", {"say hi", "and more"}}}.dump());
  ASSERT_EQ(spawned.status, 200) << spawned.body;
  ASSERT_TRUE(broker.wait_screen("c1", "Fake Claude Code"))
      << broker.screen("c1") << broker.process().stderr_text();
  auto ran = json_lines(calls);
  // The log is read after the program has drawn its screen. A single entry means that the broker
  // started it once, with no trial run before.
  ASSERT_EQ(ran.size(), 1u);
  auto argv = ran[0]["argv"].get<std::vector<std::string>>();
  auto say = std::find(argv.begin(), argv.end(), "say hi");
  ASSERT_NE(say, argv.end()) << ran[0];
  // The two prompts must stay separate arguments, next to each other and in the order given.
  EXPECT_EQ(*(say + 1), "and more");
  // The prefix finds the option both as a separate argument and joined to its value; the last
  // check then insists on the joined form.
  auto config = std::find_if(argv.begin(), argv.end(),
                             [](const std::string& a) { return a.rfind("--mcp-config", 0) == 0; });
  ASSERT_NE(config, argv.end()) << ran[0];
  EXPECT_LT(config, say);
  // Joining the value with "=" ties it to the option. With a separate value, the program could
  // take the prompts that follow for further configuration files.
  EXPECT_EQ(config->rfind("--mcp-config={", 0), 0u) << *config;
}

TEST(ClaudeCommandLine, AnAgentThatEndsAtOnceLeavesItsLastWordsInTheEvents) {
  ApiBroker broker({}, {{"FAKE_AGENT_FAMILY", "claude"}});
  ASSERT_TRUE(broker.started()) << broker.process().stderr_text();
  // The user's own `--mcp-config` before the prompt: the program turns it down.
  auto spawned = broker.call(
      "POST", "/api/spawn",
      Json{{"name", "c2"}, {"cli", "claude"}, {"args", {"--mcp-config", "missing.json", "say hi"}}}.dump());
  // The spawn succeeds although the program ends right away, so its failure can be seen only in
  // the events.
  ASSERT_EQ(spawned.status, 200) << spawned.body;
  auto exit = wait_event(broker, "agent_exit", "c2");
  ASSERT_TRUE(exit.is_object()) << broker.call("GET", "/api/events/replay").body;
  // Asserted first because operator[] on a missing key would insert null, and reading that as a
  // string throws.
  ASSERT_TRUE(exit.contains("last_output")) << exit;
  EXPECT_NE(exit["last_output"].get<std::string>().find("MCP config file not found: missing.json"),
            std::string::npos)
      << exit;
  auto exited = wait_event(broker, "agent_exited", "c2");
  ASSERT_TRUE(exited.is_object()) << broker.call("GET", "/api/events/replay").body;
  EXPECT_EQ(exited["code"], 1) << exited;
  // Both events have to carry the message, so a listener to either one learns why the agent ended.
  EXPECT_NE(exited.value("last_output", "").find("MCP config file not found: missing.json"), std::string::npos)
      << exited;
}

}  // namespace
