// Sequence numbers start at 1 in every run of the broker, so a dashboard
// that remembers a number cannot tell a restart from a quiet broker by the
// numbers alone: /health, the replay answer and the replay_gap notice name
// the run they belong to, the same in all three, another one after a restart.
#include <gtest/gtest.h>

#include <regex>

#include "e2e/listen_api/api_broker.hpp"
#include "fakes/ws_test_client.hpp"

namespace atb_test {
namespace {

using nlohmann::json;

struct Seen {
  std::string health, replay, notice;
};

// What one broker says of its run, once it has numbered events.
Seen run_ids_of(ApiBroker& broker) {
  Seen seen;
  auto spawned = broker.spawn("worker");
  EXPECT_EQ(spawned.status, 200) << spawned.body;
  auto replay = broker.wait_replay([](const json& r) { return r.is_object() && !r["events"].empty(); });
  seen.replay = replay.value("runId", "");
  // A number from the other run, above every one this run has given.
  auto since = broker.call("GET", "/api/events/replay?sinceSeq=100000").json();
  EXPECT_TRUE(since["events"].empty()) << since.dump();
  EXPECT_EQ(since["gap"], false) << since.dump();
  EXPECT_EQ(since.value("runId", ""), seen.replay) << since.dump();
  seen.health = broker.call("GET", "/health").json().value("runId", "");
  auto [client, refused] =
      WsTestClient::connect(static_cast<std::uint16_t>(broker.port()), "/ws?sinceSeq=0", {{"X-API-Key", kApiKey}});
  EXPECT_TRUE(client) << refused.status;
  if (client) {
    auto first = client->next_message();
    EXPECT_TRUE(first);
    if (first) {
      auto notice = json::parse(first->data);
      EXPECT_EQ(notice.value("kind", ""), "replay_gap") << first->data;
      seen.notice = notice.value("runId", "");
    }
  }
  return seen;
}

TEST(RunId, TheAnswersNameTheRunAndARestartIsAnotherRun) {
  std::vector<std::string> runs;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ApiBroker broker;
    ASSERT_TRUE(broker.started()) << broker.process().stderr_text();
    Seen seen = run_ids_of(broker);
    const std::regex shape("[0-9]+-" + std::to_string(broker.process().pid()));
    EXPECT_TRUE(std::regex_match(seen.health, shape)) << seen.health;
    EXPECT_EQ(seen.replay, seen.health);
    EXPECT_EQ(seen.notice, seen.health);
    runs.push_back(seen.health);
    EXPECT_EQ(broker.call("POST", "/api/shutdown").status, 200);
    EXPECT_EQ(broker.process().wait_exit(), 0) << broker.process().stderr_text();
  }
  EXPECT_NE(runs[0], runs[1]);
}

}  // namespace
}  // namespace atb_test
