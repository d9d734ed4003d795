// A whole broker asked to start an agent program that is not there, or that
// is there but cannot run: the first is refused at the spawn with its
// reason; the worker's words about the second reach the events.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/listen_api/api_broker.hpp"

namespace {

using atb_test::ApiBroker;
using Json = nlohmann::json;

Json replay_events(ApiBroker& broker) {
  auto replay = broker.call("GET", "/api/events/replay").json();
  return replay.is_object() && replay["events"].is_array() ? replay["events"] : Json::array();
}

// Waits for an event of `kind` for `name` in the replay buffer.
Json wait_event(ApiBroker& broker, const std::string& kind, const std::string& name) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& e : replay_events(broker))
      if (e.value("kind", "") == kind && e.value("name", "") == name) return e;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return nullptr;
}

TEST(SpawnProgramStart, AProgramNotOnTheAgentsPathIsRefusedAtTheSpawn) {
  ApiBroker broker;
  ASSERT_TRUE(broker.started()) << broker.process().stderr_text();
  const std::string missing_path = broker.folder() + "/bin/not-there";
  struct Row {
    std::string cli;
    std::string error;
  };
  const Row rows[] = {
      {"cluade", "program not found: cluade"},
      {"cluade --verbose", "program not found: cluade"},
      {missing_path, "program not found: " + missing_path},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.cli);
    const std::string name = "m" + std::to_string(++n);
    auto spawned = broker.call("POST", "/api/spawn", Json{{"name", name}, {"cli", row.cli}}.dump());
    EXPECT_EQ(spawned.status, 500) << spawned.body;
    EXPECT_EQ(spawned.json(), Json({{"success", false}, {"name", name}, {"error", row.error}})) << spawned.body;
    auto listed = broker.call("GET", "/api/spawned").body;
    EXPECT_EQ(listed.find("\"" + name + "\""), std::string::npos) << listed;
    // The name is free again: a program that is there starts under it.
    auto again = broker.call("POST", "/api/spawn", Json{{"name", name}, {"cli", "claude"}}.dump());
    EXPECT_EQ(again.status, 200) << again.body;
  }
  for (const auto& e : replay_events(broker)) {
    if (e.value("kind", "") != "agent_spawned") continue;
    EXPECT_EQ(e.value("cli", ""), "claude") << e;
  }
  EXPECT_NE(broker.process().stderr_text().find("failed to spawn 'm1': program not found: cluade"),
            std::string::npos);
}

// A file that can be found but not run: the worker cannot start it, and
// what it knows reaches its error event and the exit event.
TEST(SpawnProgramStart, AProgramThatCannotRunEndsWithTheWorkersReasonOnItsExit) {
  ApiBroker broker;
  ASSERT_TRUE(broker.started()) << broker.process().stderr_text();
  const std::string program = broker.folder() + "/bin/garbled";
  {
    std::ofstream out(program, std::ios::binary);
    out << "\x7f\x01\x02\x03 not a program";
  }
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  auto spawned = broker.call("POST", "/api/spawn", Json{{"name", "g1"}, {"cli", "garbled"}}.dump());
  ASSERT_EQ(spawned.status, 200) << spawned.body;
  Json error = wait_event(broker, "worker_error", "g1");
  ASSERT_TRUE(error.is_object()) << replay_events(broker).dump();
  EXPECT_EQ(error["error"]["code"], "spawn_failed") << error;
  const std::string message = error["error"].value("message", "");
  EXPECT_NE(message.find("Exec format error"), std::string::npos) << error;
  Json exited = wait_event(broker, "agent_exited", "g1");
  ASSERT_TRUE(exited.is_object()) << replay_events(broker).dump();
  EXPECT_EQ(exited.value("error", ""), message) << exited;
  EXPECT_EQ(exited["reason"], "spawn_failed") << exited;
  EXPECT_EQ(exited["code"], 1) << exited;
}

}  // namespace
