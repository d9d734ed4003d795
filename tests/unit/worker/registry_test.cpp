/*
 * Checks how workers are found by name, channel and workspace, and how a worker's status and UTC
 * times are written out. The lookup tests share a fixture that fills a registry with two workers,
 * one tied to a workspace and one not, and compare the names each query returns. The status and
 * time tests need no registry: one builds a single worker entry, the other formats fixed instants.
 */
#include <gtest/gtest.h>

#include "broker/worker/status_snapshot.hpp"
#include "broker/worker/worker_registry.hpp"

namespace {

using namespace atb::worker;

WorkerHandle handle(std::vector<std::string> channels, std::optional<std::string> workspace) {
  WorkerHandle h;
  h.spec.channels = std::move(channels);
  h.workspace_id = std::move(workspace);
  h.started_at = h.last_activity = SteadyClock::now();
  return h;
}

// The stored channels carry stray spaces and differ in case (" #dev " against "#Dev"), so a lookup
// that skips trimming or folds case returns the wrong worker.
class Targets : public ::testing::Test {
 protected:
  Targets() {
    reg.workers.emplace("Alice", handle({" #dev ", "ops"}, std::nullopt));
    reg.workers.emplace("bob", handle({"#Dev"}, std::string("ws1")));
  }
  WorkerRegistry reg;
};

TEST_F(Targets, ByName) {
  struct Case {
    std::string to, from;
    std::optional<std::string> ws;
    std::vector<std::string> expected;
  };
  // Names match after trimming, one leading "@" and case folding, but a space after the "@"
  // defeats the match. A sender never reaches itself, whatever the case. Workspace ws2 rules out
  // bob, who is in ws1, while Alice has none and matches even ws9.
  std::vector<Case> cases = {
      {"  alice ", "human", std::nullopt, {"Alice"}},
      {"@ALICE", "human", std::nullopt, {"Alice"}},
      {"@ alice", "human", std::nullopt, {}},
      {"alice", "ALICE", std::nullopt, {}},
      {"bob", "human", std::string("ws2"), {}},
      {"bob", "human", std::string("ws1"), {"bob"}},
      {"alice", "human", std::string("ws9"), {"Alice"}},
      {"", "human", std::nullopt, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_dm_targets(reg, c.to, c.from, c.ws), c.expected) << c.to;
}

TEST_F(Targets, ByChannelAndMention) {
  EXPECT_EQ(resolve_channel_targets(reg, "#dev", "h", std::nullopt), std::vector<std::string>{"Alice"});
  EXPECT_EQ(resolve_channel_targets(reg, " ops", "h", std::nullopt), std::vector<std::string>{"Alice"});
  EXPECT_EQ(resolve_channel_targets(reg, "#Dev", "h", std::nullopt), std::vector<std::string>{"bob"});
  EXPECT_TRUE(resolve_channel_targets(reg, "#dev", "alice", std::nullopt).empty());
  EXPECT_TRUE(has_worker_named(reg, " @BOB "));
  EXPECT_FALSE(has_worker_named(reg, "carol"));
  EXPECT_FALSE(has_worker_named(WorkerRegistry{}, "bob"));
  EXPECT_TRUE(worker_exists(reg, "Alice"));
  EXPECT_FALSE(worker_exists(reg, "alice"));
  // A registered worker with no pid gives the same empty result as an unknown name.
  EXPECT_EQ(worker_pid(reg, "Alice"), std::nullopt);
  EXPECT_EQ(worker_pid(reg, "nobody"), std::nullopt);
  auto routes = list_workers(reg);
  // Must stop the test on failure, as routes[1] is read next.
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[1].workspace_id, "ws1");
}

TEST(StatusSnapshot, FreshWorker) {
  WorkerHandle h = handle({"#a"}, std::nullopt);
  h.spec.name = "w";
  h.spec.cli = "claude";
  h.host_pid = 9;
  h.context_budget_pct = 40;
  h.current_state = WorkerActivityState::BlockedOnSend;
  auto snap = worker_status_snapshot("w", h);
  EXPECT_EQ(snap["runtime"], "pty");
  EXPECT_TRUE(snap["provider"].is_null());
  EXPECT_EQ(snap["cli"], "claude");
  EXPECT_TRUE(snap["model"].is_null());
  EXPECT_EQ(snap["pid"], 9);
  EXPECT_TRUE(snap["workerPid"].is_null());
  EXPECT_EQ(snap["context_budget_pct"], 40);
  EXPECT_EQ(snap["current_state"], "blocked_on_send");
  EXPECT_LT(snap["last_activity_ms"].get<std::uint64_t>(), 60000u);
  auto at = snap["last_activity_at"].get<std::string>();
  EXPECT_EQ(at.back(), 'Z');
  // Offset 0 is the opening brace, so offset 1 means "channels" is the first key.
  EXPECT_EQ(snap.dump().find("\"channels\""), 1u);  // keys in byte order
  auto dot = at.find('.');
  if (dot != std::string::npos) {
    // Leaves out the dot and the final Z: with ".250Z" the size is 24 and the dot is at 19, giving
    // 3.
    auto digits = at.size() - dot - 2;
    EXPECT_TRUE(digits == 3 || digits == 6 || digits == 9) << at;
  }
}

}  // namespace

#include "broker/protocol/event_line.hpp"

namespace {

TEST(UtcText, ShortestExactFraction) {
  using namespace std::chrono;
  auto base = sys_days(year{2024} / 5 / 1) + hours(10);
  EXPECT_EQ(atb::protocol::format_rfc3339_utc_z(base), "2024-05-01T10:00:00Z");
  // 1.5 ms is 1500 microseconds, which three digits can't hold, so six are written.
  EXPECT_EQ(atb::protocol::format_rfc3339_utc_z(base + nanoseconds(1'500'000)),
            "2024-05-01T10:00:00.001500Z");
  EXPECT_EQ(atb::protocol::format_rfc3339_utc_z(base + milliseconds(250)), "2024-05-01T10:00:00.250Z");
  EXPECT_EQ(atb::protocol::format_rfc3339_utc_z(base + nanoseconds(7)), "2024-05-01T10:00:00.000000007Z");
}

}  // namespace
