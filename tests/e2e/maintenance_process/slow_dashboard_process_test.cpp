// A whole broker with a headless agent that prints a burst of long lines
// while one dashboard client reads nothing: the client falls further behind
// than the dashboard broadcast holds, and what it reads afterwards tells it
// exactly how many events it lost ("live_gap" notices), the unnumbered
// output events among them included.
#include <fstream>

#include "e2e/broker/polling.hpp"
#include "e2e/headless/headless_support.hpp"
#include "e2e/maintenance_process/maintenance_run.hpp"

namespace atb_test {
namespace {

using nlohmann::json;

constexpr int kLines = 3000;

TEST(SlowDashboardProcess, ALaggingClientLearnsHowManyEventsItMissed) {
  AgentFolder agents;
  MaintenanceRun run({{"PATH", agents.search_path()},
                      {"FAKE_HEADLESS_LINES", std::to_string(kLines)},
                      {"FAKE_HEADLESS_LINE_BYTES", "4000"}});
  ASSERT_TRUE(run.ready()) << run.process().stderr_text();
  auto spawned = run.api().spawn("burst", {{"runtime", "headless"}, {"provider", "claude"}});
  ASSERT_EQ(spawned.status, 200) << spawned.body;
  ASSERT_TRUE(run.wait_event("worker_ready", "burst")) << run.process().stderr_text();

  auto [slow, refused] =
      WsTestClient::connect(static_cast<std::uint16_t>(run.api().port()), "/ws", {{"X-API-Key", kApiKey}});
  ASSERT_TRUE(slow) << refused.status << " " << refused.body;
  // With no since, the first text is the replay notice naming the latest number.
  auto first = slow->next_message();
  ASSERT_TRUE(first);
  auto notice = json::parse(first->data, nullptr, false);
  ASSERT_EQ(notice.value("kind", ""), "replay_gap") << first->data;
  std::uint64_t last_seq = notice["seq"].get<std::uint64_t>();
  // The live phase has begun once its first Ping is here.
  while (slow->pings_seen() == 0) {
    auto got = slow->next(std::chrono::seconds(20));
    ASSERT_TRUE(got) << "no Ping";
    if (got->kind == WsTestClient::Received::Kind::Text) {
      auto e = json::parse(got->data, nullptr, false);
      ASSERT_TRUE(e.contains("seq")) << got->data;
      last_seq = std::max(last_seq, e["seq"].get<std::uint64_t>());
    }
  }

  // The whole burst goes out while the slow client reads nothing.
  ASSERT_EQ(run.send("burst", "go").status, 200);
  ASSERT_TRUE(run.wait_event("delivery_verified", "burst", 1, std::chrono::seconds(60)))
      << run.process().stderr_text();

  std::uint64_t skipped = 0;          // from the notices
  std::uint64_t numbered_missed = 0;  // from gaps in "seq"
  std::uint64_t unnumbered = 0;       // this agent's output and activity events received
  std::vector<int> lines_seen;
  bool verified = false;
  while (!verified) {
    auto got = slow->next_message(std::chrono::seconds(30));
    ASSERT_TRUE(got) << "stream ended after " << unnumbered << " events";
    auto e = json::parse(got->data, nullptr, false);
    ASSERT_TRUE(e.is_object()) << got->data;
    const std::string kind = e.value("kind", "");
    if (kind == "live_gap") {
      ASSERT_TRUE(e["skipped"].is_number_unsigned()) << got->data;
      EXPECT_GT(e["skipped"].get<std::uint64_t>(), 0u);
      skipped += e["skipped"].get<std::uint64_t>();
      EXPECT_FALSE(e.contains("seq")) << got->data;
      continue;
    }
    if (e.contains("seq")) {
      const auto seq = e["seq"].get<std::uint64_t>();
      ASSERT_GT(seq, last_seq) << got->data;
      numbered_missed += seq - last_seq - 1;
      last_seq = seq;
      verified = kind == "delivery_verified" && e.value("name", "") == "burst";
      continue;
    }
    ASSERT_TRUE(kind == "worker_stream" || kind == "delivery_active") << got->data;
    ++unnumbered;
    if (kind == "worker_stream") {
      const std::string chunk = e.value("chunk", "");
      ASSERT_EQ(chunk.rfind("line ", 0), 0u) << chunk.substr(0, 40);
      lines_seen.push_back(std::atoi(chunk.c_str() + 5));
    }
  }
  // Fell behind, and was told.
  EXPECT_GT(skipped, 0u);
  EXPECT_LT(lines_seen.size(), static_cast<std::size_t>(kLines));
  // Every line printed and the run's one activity event: received or counted as missed.
  EXPECT_EQ(unnumbered + (skipped - numbered_missed), static_cast<std::uint64_t>(kLines) + 1)
      << "received " << unnumbered << ", skipped " << skipped << ", numbered among them " << numbered_missed;
  EXPECT_TRUE(std::is_sorted(lines_seen.begin(), lines_seen.end()));
  EXPECT_NE(run.process().stderr_text().find("dashboard WS client lagged, skipped messages"), std::string::npos);
}

// A 50 MiB burst of output through the dashboard stream: once it is over,
// the broker gives back what it took (the allocator's freed pages kept from
// the burst came to some 30 MiB; what may stay is far less: the broadcast's
// last texts and the allocator's scattered remains).
TEST(SlowDashboardProcess, WhatABurstTookIsGivenBackOnceItIsOver) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitizer's allocator keeps pages of its own; the broker built with it cannot give them back";
#endif
  constexpr long kLines = 6400;
  constexpr long kLineBytes = 8192;
  constexpr long kMayStayKib = 16 * 1024;
  AgentFolder agents;
  MaintenanceRun run({{"PATH", agents.search_path()},
                      {"FAKE_HEADLESS_LINES", std::to_string(kLines)},
                      {"FAKE_HEADLESS_LINE_BYTES", std::to_string(kLineBytes)}});
  ASSERT_TRUE(run.ready()) << run.process().stderr_text();
  auto spawned = run.api().spawn("burst", {{"runtime", "headless"}, {"provider", "claude"}});
  ASSERT_EQ(spawned.status, 200) << spawned.body;
  ASSERT_TRUE(run.wait_event("worker_ready", "burst")) << run.process().stderr_text();
  // A second client that reads nothing until the burst is over.
  auto [slow, refused] =
      WsTestClient::connect(static_cast<std::uint16_t>(run.api().port()), "/ws", {{"X-API-Key", kApiKey}});
  ASSERT_TRUE(slow) << refused.status << " " << refused.body;
  ASSERT_TRUE(slow->next_message());  // the replay notice: the session is up
  const pid_t pid = run.process().pid();
  const long before = resident_kib(pid);
  ASSERT_GT(before, 0);

  ASSERT_EQ(run.send("burst", "go").status, 200);
  ASSERT_TRUE(run.wait_event("delivery_verified", "burst", 1, std::chrono::seconds(120)))
      << run.process().stderr_text();
  for (bool verified = false; !verified;) {
    auto got = slow->next_message(std::chrono::seconds(30));
    ASSERT_TRUE(got) << "the slow client's stream ended";
    auto e = json::parse(got->data, nullptr, false);
    verified = e.is_object() && e.value("kind", "") == "delivery_verified" && e.value("name", "") == "burst";
  }
  long after = 0;
  EXPECT_TRUE(holds_within(
      [&] {
        after = resident_kib(pid);
        return after <= before + kMayStayKib;
      },
      std::chrono::seconds(30)))
      << "before " << before << " KiB, still " << after << " KiB";
}

}  // namespace
}  // namespace atb_test
