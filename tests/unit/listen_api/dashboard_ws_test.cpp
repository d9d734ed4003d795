// /ws fed directly: the replay_gap notice, the catch-up windows, each
// numbered event once across replay and live, unnumbered events live only,
// lagging then continuing, and the first Ping at once.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>

#include "broker/listen_api/run_id.hpp"
#include "fakes/ws_test_client.hpp"
#include "support/api_harness.hpp"
#include "unit/log_capture.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using atb_test::ApiHarness;
using atb_test::WsTestClient;
using Kind = WsTestClient::Received::Kind;

// Each test starts its own ApiHarness, opens WebSocket connections to its port and compares the
// frames that arrive with the numbers held by the harness's replay store. Events go in through
// emit; emit_numbered also waits for the store to catch up, so that a client connecting afterwards
// meets a known history. The first Ping marks the border between replayed and live events, and the
// tests on unnumbered events and on lagging read it before they emit anything live.
const WsTestClient::Headers kKey = {{"X-API-Key", "test-key"}};

std::unique_ptr<WsTestClient> open(ApiHarness& h, const std::string& target,
                                   const WsTestClient::Headers& headers = kKey) {
  auto [client, refused] = WsTestClient::connect(h.port(), target, headers);
  EXPECT_TRUE(client) << refused.status << " " << refused.body;
  // A structured binding is not moved implicitly on return, and a unique_ptr cannot be copied.
  // After a refusal this returns null, since EXPECT does not stop the test, so callers assert on
  // the result.
  return std::move(client);
}

// Here count is the absolute number to reach, not an increment, so this works for the first
// numbered events of a harness. The wait gives up after about 20 seconds (4000 times 5 ms), and a
// failed ASSERT leaves only this helper, not the calling test.
void emit_numbered(ApiHarness& h, int count) {
  for (int i = 0; i < count; ++i) h.emit(nlohmann::json{{"kind", "agent_spawned"}, {"i", i}});
  // The broadcast task has numbered them all once the counter shows it.
  for (int i = 0; i < 4000 && h.replay().latest_seq() < static_cast<std::uint64_t>(count); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GE(h.replay().latest_seq(), static_cast<std::uint64_t>(count));
}

// Yields 0 for a message without a seq field; real numbers start at 1, so 0 cannot pass for one.
std::uint64_t seq_of(const WsTestClient::Received& r) {
  return nlohmann::json::parse(r.data).value("seq", std::uint64_t{0});
}

TEST(DashboardWs, NoticeThenReplayThenPingAtOnce) {
  ApiHarness h;
  emit_numbered(h, 40);
  auto c = open(h, "/ws");
  ASSERT_TRUE(c);
  auto notice = c->next_message();
  ASSERT_TRUE(notice);
  // The whole text is compared, so key order counts too. Without a sinceSeq the request counts as
  // 0, and oldestAvailable 1 shows that all 40 events are still held.
  EXPECT_EQ(notice->data, R"({"kind":"replay_gap","oldestAvailable":1,"requestedSinceSeq":0,"runId":")" +
                              atb::listen_api::broker_run_id() + R"(","seq":40})");
  for (std::uint64_t want = 1; want <= 40; ++want) {
    auto r = c->next_message();
    ASSERT_TRUE(r);
    EXPECT_EQ(seq_of(*r), want);
  }
  // The live phase starts with a Ping.
  auto ping = c->next();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->kind, Kind::Ping);
  EXPECT_EQ(ping->data, "");
}

TEST(DashboardWs, WindowsBySinceSeq) {
  ApiHarness h;
  emit_numbered(h, 40);
  struct Case {
    std::string target;
    std::uint64_t first;  // first replayed number, 0: none
  };
  // The given number is the last one already seen, so replay starts one above it: 39 gives 40, and
  // 40, the latest, leaves nothing. When both spellings are present sinceSeq wins, hence 8 and not
  // 4.
  for (const Case& tc : {Case{"/ws?sinceSeq=40", 0}, Case{"/ws?sinceSeq=39", 40},
                         Case{"/ws?sinceSeq=7&since_seq=3", 8}, Case{"/ws?since_seq=38", 39}}) {
    SCOPED_TRACE(tc.target);
    auto c = open(h, tc.target);
    ASSERT_TRUE(c);
    if (tc.first != 0) {
      auto r = c->next_message();
      ASSERT_TRUE(r);
      EXPECT_EQ(seq_of(*r), tc.first);
    }
    // Whatever else was replayed, the Ping marks the live phase.
    for (;;) {
      auto r = c->next();
      ASSERT_TRUE(r);
      if (r->kind == Kind::Ping) break;
      ASSERT_EQ(r->kind, Kind::Text);
      EXPECT_GT(seq_of(*r), tc.first);
    }
  }
  // A malformed number or a missing key is refused before the upgrade, so the answer is plain HTTP
  // with a status and body instead of a socket.
  auto [none, refused] = WsTestClient::connect(h.port(), "/ws?sinceSeq=abc", kKey);
  EXPECT_FALSE(none);
  EXPECT_EQ(refused.status, 400u);
  EXPECT_TRUE(refused.body.starts_with("Failed to deserialize query string: ")) << refused.body;
  auto [keyless, unauthorized] = WsTestClient::connect(h.port(), "/ws", {});
  EXPECT_FALSE(keyless);
  EXPECT_EQ(unauthorized.status, 401u);
  auto [bearer, ok] =
      WsTestClient::connect(h.port(), "/ws?sinceSeq=40", {{"Authorization", "Bearer test-key"}});
  EXPECT_TRUE(bearer);
}

TEST(DashboardWs, EachNumberedEventOnceWhileEventsKeepComing) {
  ApiHarness h;
  emit_numbered(h, 100);
  // Events arrive while the client connects, so the switch from replay to live can fall anywhere
  // among them. With 100 before and 300 during, the numbers must run from 1 to 400; a duplicate or
  // a hole breaks the match with expected. The jthread joins itself if an assertion leaves early,
  // while h is still alive.
  std::jthread pusher([&] {
    for (int i = 0; i < 300; ++i) h.emit(nlohmann::json{{"kind", "agent_spawned"}, {"late", i}});
  });
  auto c = open(h, "/ws");
  ASSERT_TRUE(c);
  std::uint64_t expected = 1;
  bool first = true;
  while (expected <= 400) {
    auto r = c->next_message();
    ASSERT_TRUE(r) << "waiting for " << expected;
    auto v = nlohmann::json::parse(r->data);
    // Only the first message may be the notice. Its own seq is the latest number, at least 100
    // here, so it must not be compared with expected.
    if (first && v["kind"] == "replay_gap") {
      first = false;
      continue;
    }
    first = false;
    ASSERT_EQ(v["seq"], expected);
    ++expected;
  }
  pusher.join();
}

TEST(DashboardWs, UnnumberedEventsAreLiveOnly) {
  ApiHarness h;
  h.emit(nlohmann::json{{"kind", "worker_stream"}, {"chunk", "before"}});
  emit_numbered(h, 1);
  auto c = open(h, "/ws?sinceSeq=1");
  ASSERT_TRUE(c);
  auto ping = c->next();  // subscribed by now
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->kind, Kind::Ping);
  h.emit(nlohmann::json{{"kind", "worker_stream"}, {"chunk", "after"}});
  h.emit(nlohmann::json{{"kind", "delivery_active"}, {"seq", 1}});  // its own seq, not above the latest
  // Above the latest number, this one passes with its own seq but does not move the counter:
  // agent_exited still becomes 2.
  h.emit(nlohmann::json{{"kind", "delivery_active"}, {"seq", 99}});
  h.emit(nlohmann::json{{"kind", "agent_exited"}});
  auto a = c->next_message();
  auto b = c->next_message();
  auto d = c->next_message();
  ASSERT_TRUE(a && b && d);
  EXPECT_EQ(a->data, R"({"chunk":"after","kind":"worker_stream"})");
  EXPECT_EQ(b->data, R"({"kind":"delivery_active","seq":99})");
  EXPECT_EQ(d->data, R"({"kind":"agent_exited","seq":2})");
  EXPECT_EQ(h.replay().latest_seq(), 2u);
}

TEST(DashboardWs, SlowClientLagsLogsAndContinues) {
  auto* logs = atb_test::LogCapture::get();
  ASSERT_TRUE(logs);
  logs->clear();
  ApiHarness h;
  auto c = open(h, "/ws");
  ASSERT_TRUE(c);
  auto ping = c->next();
  ASSERT_TRUE(ping);
  // Big events, not read: the socket fills, the connection falls behind.
  const std::string filler(16 * 1024, 'x');
  const int total = 2000;
  // About 31 MiB in total, meant to be far more than the socket buffers take in while nobody
  // reads.
  for (int i = 0; i < total; ++i) h.emit(nlohmann::json{{"kind", "agent_spawned"}, {"pad", filler}});
  std::uint64_t last = 0;
  std::size_t received = 0;
  std::uint64_t skipped = 0;
  std::uint64_t told = 0;  // notices since the last event
  while (last < static_cast<std::uint64_t>(total)) {
    auto r = c->next_message();
    ASSERT_TRUE(r) << "after " << last;
    auto event = nlohmann::json::parse(r->data);
    if (event.value("kind", "") == "live_gap") {
      const auto lost = event["skipped"].get<std::uint64_t>();
      EXPECT_EQ(r->data, R"({"kind":"live_gap","skipped":)" + std::to_string(lost) + "}");
      told += lost;
      continue;
    }
    // Every gap was told, right before it.
    auto seq = seq_of(*r);
    // With last at 10 and notices telling of 5 lost, the next event must be 16. Several notices in
    // a row add up before it.
    EXPECT_EQ(seq, last + told + 1);
    skipped += told;
    told = 0;
    last = seq;
    ++received;
  }
  EXPECT_LT(received, static_cast<std::size_t>(total));
  // Every event was either received or reported as skipped, and the check above demands that at
  // least one was lost.
  EXPECT_EQ(received + skipped, static_cast<std::size_t>(total));
  bool warned = false;
  for (const auto& e : logs->take("trellan_broker::listen_api"))
    if (e.message == "dashboard WS client lagged, skipped messages" && e.field("skipped") != "<absent>")
      warned = true;
  EXPECT_TRUE(warned);
}

}  // namespace
