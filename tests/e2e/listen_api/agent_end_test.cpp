// A whole broker reporting how an agent that ends at once ended: the
// agent_exit event carries its exit code or the signal that killed it, as
// agent_exited does, and its last words read as its screen showed them.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/listen_api/api_broker.hpp"

namespace {

using atb_test::ApiBroker;
using Json = nlohmann::json;

// Polls the replay buffer every 50 ms for up to 30 seconds and returns the first event whose kind
// and name both match. The buffer keeps past events, so one recorded before this call is still
// found. On a timeout the result is JSON null, which is why callers assert is_object() before they
// read a field.
Json wait_event(ApiBroker& broker, const std::string& kind, const std::string& name) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    auto replay = broker.call("GET", "/api/events/replay").json();
    // A failed call leaves text that is not JSON in the body; it parses to a discarded value, so
    // this check turns it into another try instead of an exception.
    if (replay.is_object() && replay["events"].is_array())
      for (const auto& e : replay["events"])
        if (e.value("kind", "") == kind && e.value("name", "") == name) return e;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return nullptr;
}

TEST(AgentEnd, AgentExitCarriesTheCodeOrSignalAgentExitedReports) {
  struct Case {
    const char* name;
    const char* arg;
    // Each row sets either code or signal and leaves the other empty; the checks below branch on
    // code alone.
    std::optional<int> code;
    std::optional<std::string> signal;
  };
  const Case cases[] = {{"ends-one", "FAKE_AGENT_EXIT=1", 1, std::nullopt},
                        {"ends-zero", "FAKE_AGENT_EXIT=0", 0, std::nullopt},
                        {"killed", "FAKE_AGENT_SIGNAL=9", std::nullopt, "SIGKILL"}};
  ApiBroker broker({}, {{"IS_SANDBOX", "1"}});
  ASSERT_TRUE(broker.started()) << broker.process().stderr_text();
  // One broker runs all the cases, so their events share one replay buffer and only the distinct
  // names keep them apart.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto spawned = broker.spawn(c.name, Json{{"cli", "claude"}, {"args", {c.arg}}});
    ASSERT_EQ(spawned.status, 200) << spawned.body;
    auto exit = wait_event(broker, "agent_exit", c.name);
    ASSERT_TRUE(exit.is_object()) << broker.call("GET", "/api/events/replay").body;
    auto exited = wait_event(broker, "agent_exited", c.name);
    ASSERT_TRUE(exited.is_object()) << broker.call("GET", "/api/events/replay").body;
    if (c.code) {
      // A missing key reads as null here, so an event without its code fails the comparison and is
      // printed rather than throwing.
      EXPECT_EQ(exit.value("code", Json()), *c.code) << exit;
      EXPECT_EQ(exited.value("code", Json()), *c.code) << exited;
      EXPECT_FALSE(exit.contains("signal")) << exit;
    } else {
      EXPECT_FALSE(exit.contains("code")) << exit;
      EXPECT_EQ(exit.value("signal", Json()), *c.signal) << exit;
      EXPECT_EQ(exited.value("signal", Json()), *c.signal) << exited;
    }
  }
}

// A program that draws blanks as cursor moves and pads its screen with blank
// lines: its last words keep their blanks and lose the padding.
TEST(AgentEnd, LastOutputReadsAsTheScreenShowedIt) {
  ApiBroker broker({}, {{"IS_SANDBOX", "1"}});
  ASSERT_TRUE(broker.started()) << broker.process().stderr_text();
  // ESC[1C moves the cursor one column right without writing a blank, ESC[3;1H jumps to row 3 and
  // leaves row 2 empty, and ESC[5C indents by five columns.
  const std::string banner =
      "\x1b[2J\x1b[HWelcome\x1b[1Cto\x1b[1CFake\x1b[3;1H\x1b[5Cindented\x1b[1Cwords   \r\n\r\n\r\n   \r\n"
      "\r\n\r\nUnable\x1b[1Cto\x1b[1Cconnect:\x1b[2CECONNREFUSED\r\n\r\n\r\n";
  auto spawned =
      broker.spawn("drawn", Json{{"cli", "claude"}, {"args", {"FAKE_AGENT_BANNER=" + banner, "FAKE_AGENT_EXIT=1"}}});
  ASSERT_EQ(spawned.status, 200) << spawned.body;
  auto exit = wait_event(broker, "agent_exit", "drawn");
  ASSERT_TRUE(exit.is_object()) << broker.call("GET", "/api/events/replay").body;
  // The skipped columns come back as blanks: five before "indented" and two before "ECONNREFUSED".
  // The three blanks after "words" and the empty rows, row 2 included, are gone.
  EXPECT_EQ(exit.value("last_output", ""), "Welcome to Fake\n     indented words\nUnable to connect:  ECONNREFUSED")
      << exit;
  auto exited = wait_event(broker, "agent_exited", "drawn");
  ASSERT_TRUE(exited.is_object());
  EXPECT_EQ(exited.value("last_output", ""), exit.value("last_output", "")) << exited;
}

}  // namespace
