#include "vossmere/stream/ws_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "fakes/fake_vossmere.hpp"
#include "unit/net/net_test_support.hpp"
#include "unit/vossmere_stream/closing_server.hpp"
#include "unit/vossmere_stream/stream_test_support.hpp"
#include "vossmere/client/options.hpp"
#include "vossmere/stream/stream_task.hpp"
#include "vossmere/stream/stream_url.hpp"

namespace vossmere {
namespace {

using namespace std::chrono_literals;
using atb_test::FakeResponse;
using atb_test::next;
using testing::ElementsAre;
using L = WsLifecycle;

constexpr const char* kToken = "s3cr3t-t0ken";

class StreamClientTest : public testing::Test {
 protected:
  WsClientOptions options() {
    WsClientOptions o;
    o.token = kToken;
    o.base_url = fake.base_url() + "/";  // http:// and a trailing slash, as a deployment may give it
    o.backoff_scale = 0.01;              // 10 ms, 20 ms, ...
    return o;
  }
  WsClient client(WsClientOptions o) { return new_ws_client(io.executor(), std::move(o)); }

  // The next lifecycle change, skipping nothing.
  L change(atb::net::BroadcastReceiver<L>& rx) {
    auto r = next(rx);
    if (!r.has_value()) {
      ADD_FAILURE() << "no lifecycle change (kind " << static_cast<int>(r.kind()) << ")";
      return L::failure("<none>");
    }
    return r.get();
  }
  // The kinds of the next changes, with Reconnecting numbers.
  std::vector<std::string> changes(atb::net::BroadcastReceiver<L>& rx, std::size_t count) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) {
      auto c = change(rx);
      out.push_back(c.kind == L::Kind::Error ? "Error" : describe(c));
    }
    return out;
  }
  std::vector<std::string> received(std::uint64_t id) { return fake.ws_connection(id)->received; }

  atb_test::FakeVossmere fake;
  atb_test::IoThread io;
};

TEST(StreamUrl, BaseUrlIsNormalised) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://api.example.test/", "wss://api.example.test"},
      {"http://127.0.0.1:8080///", "ws://127.0.0.1:8080"},
      {"https://gw.test/x?next=https://other.test", "wss://gw.test/x?next=wss://other.test"},
      {"wss://already.test", "wss://already.test"},
      {"no-scheme.test/", "no-scheme.test"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_ws_base_url(in), out) << in;
  EXPECT_EQ(new_ws_client(atb_test::IoThread().executor(), {}).url(), "wss://api.vossmere.dev");
}

TEST(StreamUrl, QueryCarriesTokenAndOriginFormEncoded) {
  auto url = build_stream_url("ws://h.test:81", "a b&c/+é", {"sdk", "my client", "2.0.0"});
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url.value(),
            "ws://h.test:81/v1/"
            "ws?token=a+b%26c%2F%2B%C3%A9&origin_surface=sdk&origin_client=my+client&origin_version=2.0.0");
  // An existing query is kept in front; an empty token is sent empty.
  auto with_query = build_stream_url("ws://h.test/base?x=1", "", {"s", "c", "v"});
  ASSERT_TRUE(with_query.ok());
  EXPECT_EQ(with_query.value(),
            "ws://h.test/base?x=1/v1/ws&token=&origin_surface=s&origin_client=c&origin_version=v");

  auto bad = build_stream_url("not a url", kToken, {"s", "c", "v"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), VossmereError::Kind::Url);
  EXPECT_THAT(bad.error().to_string(), testing::StartsWith("URL error: "));
}

TEST(StreamBackoff, DelayDoublesUpToTheCeiling) {
  std::vector<std::uint64_t> delays;
  for (std::uint32_t a = 1; a <= 10; ++a)
    delays.push_back(reconnect_delay_ms(a, kDefaultMaxReconnectDelayMs));
  EXPECT_THAT(delays, ElementsAre(1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000, 30000, 30000));
  EXPECT_EQ(reconnect_delay_ms(0, 30000), 1000u);
  EXPECT_EQ(reconnect_delay_ms(3, 500), 1000u);  // the ceiling is never below one second
  EXPECT_EQ(reconnect_delay_ms(1, 0), 1000u);
  EXPECT_EQ(reconnect_delay_ms(4000000000u, 30000), 30000u);
  const auto max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(reconnect_delay_ms(60, max), max);  // 1000 * 2^59 saturates
  EXPECT_EQ(reconnect_delay_ms(200, max), max);
}

TEST(StreamFrames, CompactWithMembersInNameOrder) {
  EXPECT_EQ(detail::subscribe_frame({"b", "a", "b"}), R"({"channels":["b","a","b"],"type":"subscribe"})");
  EXPECT_EQ(detail::unsubscribe_frame({}), R"({"channels":[],"type":"unsubscribe"})");
  EXPECT_EQ(detail::ping_frame(), R"({"type":"ping"})");
  EXPECT_EQ(detail::truncate_chars("ab\xc3\xa9z", 3), "ab\xc3\xa9");
  EXPECT_EQ(detail::truncate_chars("abc", 200), "abc");
}

TEST_F(StreamClientTest, ConnectOpensTheStreamWithTokenAndOrigin) {
  auto o = options();
  o.token = "k y/1";
  o.origin_client = "custom";
  auto ws = client(o);
  auto life = ws.subscribe_lifecycle();
  auto r = io.await(ws.connect());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(ws.is_connected());
  EXPECT_EQ(change(life), L::open());

  ASSERT_TRUE(fake.wait_for_ws_connections(1));
  auto conn = fake.ws_connections().at(0);
  EXPECT_EQ(conn.upgrade.path, "/v1/ws");
  EXPECT_EQ(conn.upgrade.query, "token=k+y%2F1&origin_surface=sdk&origin_client=custom&origin_version=2.0.0");
  EXPECT_FALSE(conn.upgrade.header("Authorization").has_value());

  // A second connect while connected opens nothing.
  ASSERT_TRUE(io.await(ws.connect()).ok());
  ASSERT_TRUE(fake.wait_for_ws_messages(conn.id, 1));
  EXPECT_EQ(fake.ws_connections().size(), 1u);
}

TEST_F(StreamClientTest, DefaultOriginValues) {
  auto ws = client(options());
  ASSERT_TRUE(io.await(ws.connect()).ok());
  ASSERT_TRUE(fake.wait_for_ws_connections(1));
  EXPECT_EQ(fake.ws_connections().at(0).upgrade.query,
            std::string("token=") + kToken +
                "&origin_surface=sdk&origin_client=vossmere-cpp-client&origin_version=2.0.0");
}

// The key in the stream URL never reaches an error text, a lifecycle text or a log.
TEST_F(StreamClientTest, FailedConnectIsAWebSocketErrorWithoutTheKey) {
  auto* logs = atb_test::LogCapture::get();
  ASSERT_NE(logs, nullptr);
  logs->clear();
  auto o = options();
  o.base_url = "http://127.0.0.1:" + std::to_string(atb_test::unused_port());
  auto ws = client(o);
  auto r = io.await(ws.connect());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), VossmereError::Kind::WebSocket);
  EXPECT_THAT(r.error().to_string(), testing::StartsWith("WebSocket error: "));
  EXPECT_THAT(r.error().to_string(), testing::Not(testing::HasSubstr(kToken)));
  EXPECT_FALSE(ws.is_connected());
  // The client is unchanged: still not connected.
  auto sub = io.await(ws.subscribe({"general"}));
  ASSERT_FALSE(sub.ok());
  EXPECT_EQ(sub.error().to_string(), "WebSocket not connected. Call connect() first.");

  // Refused upgrades, during connect and during the task's reconnects.
  fake.set_ws_refusal([](const atb_test::RecordedRequest&) {
    return std::optional<FakeResponse>(FakeResponse::api_error(401, "unauthorized", "bad token"));
  });
  auto refused = client(options());
  auto rr = io.await(refused.connect());
  ASSERT_FALSE(rr.ok());
  EXPECT_THAT(rr.error().to_string(), testing::HasSubstr("401"));
  EXPECT_THAT(rr.error().to_string(), testing::Not(testing::HasSubstr(kToken)));

  fake.set_ws_refusal(nullptr);
  auto o2 = options();
  o2.max_reconnect_attempts = 1;
  o2.log_dropped_messages = true;
  auto ws2 = client(o2);
  auto life = ws2.subscribe_lifecycle();
  ASSERT_TRUE(io.await(ws2.connect()).ok());
  EXPECT_EQ(change(life), L::open());
  fake.set_ws_refusal([](const atb_test::RecordedRequest&) {
    return std::optional<FakeResponse>(FakeResponse::api_error(403, "forbidden", "no"));
  });
  ASSERT_TRUE(fake.wait_for_ws_connections(1));
  fake.drop_all_ws();
  std::vector<L> seen;
  for (int i = 0; i < 4; ++i) seen.push_back(change(life));
  EXPECT_EQ(seen[0].kind, L::Kind::Error);
  EXPECT_EQ(seen[1], L::close());
  EXPECT_EQ(seen[2], L::reconnecting(1));
  EXPECT_THAT(seen[3].error, testing::HasSubstr("403"));
  for (const auto& c : seen) EXPECT_THAT(c.error, testing::Not(testing::HasSubstr(kToken)));
  for (const auto& e : logs->events()) {
    EXPECT_THAT(e.message, testing::Not(testing::HasSubstr(kToken)));
    for (const auto& f : e.fields) EXPECT_THAT(f.value, testing::Not(testing::HasSubstr(kToken)));
  }
}

TEST_F(StreamClientTest, UnparsableUrlIsTheUrlError) {
  auto o = options();
  o.base_url = "not a url";
  auto ws = client(o);
  auto r = io.await(ws.connect());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), VossmereError::Kind::Url);
  EXPECT_EQ(fake.requests().size(), 0u);
}

TEST_F(StreamClientTest, SubscribeAndUnsubscribeSendTheirFrames) {
  auto ws = client(options());
  auto before = io.await(ws.subscribe({"early"}));
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error().kind(), VossmereError::Kind::NotConnected);

  ASSERT_TRUE(io.await(ws.connect()).ok());
  ASSERT_TRUE(fake.wait_for_ws_connections(1));
  ASSERT_TRUE(io.await(ws.subscribe({"general", "dev", "general"})).ok());
  ASSERT_TRUE(io.await(ws.unsubscribe({"never"})).ok());
  ASSERT_TRUE(io.await(ws.subscribe({})).ok());
  ASSERT_TRUE(fake.wait_for_ws_messages(1, 4));
  std::vector<std::string> frames;
  for (const auto& m : received(1))
    if (m != R"({"type":"ping"})") frames.push_back(m);
  // The channels asked for before connect were not remembered.
  EXPECT_THAT(frames, ElementsAre(R"({"channels":["general","dev","general"],"type":"subscribe"})",
                                  R"({"channels":["never"],"type":"unsubscribe"})",
                                  R"({"channels":[],"type":"subscribe"})"));
}

// The first ping goes out at once, the next ones one interval apart: by the
// time the third arrives, two intervals have passed since connecting. The
// interval is 30 s unless given.
TEST_F(StreamClientTest, PingsAtOnceThenEveryInterval) {
  EXPECT_EQ(WsClientOptions{}.ping_interval, 30s);
  auto o = options();
  o.ping_interval = 150ms;
  auto ws = client(o);
  auto raw = ws.subscribe_raw_events();
  auto typed = ws.subscribe_events();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(io.await(ws.connect()).ok());
  ASSERT_TRUE(fake.wait_for_ws_messages(1, 3));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2 * o.ping_interval);
  EXPECT_THAT(received(1), testing::Each(std::string(R"({"type":"ping"})")));
  // The service's pong is an ordinary event.
  auto pong = next(raw);
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong.get(), JsonValue::parse(R"({"type":"pong"})"));
  auto typed_pong = next(typed);
  ASSERT_TRUE(typed_pong.has_value());
  EXPECT_TRUE(std::holds_alternative<PongEvent>(typed_pong.get()));
}

TEST_F(StreamClientTest, InboundTextsReachTheChannelsTheyFit) {
  auto* logs = atb_test::LogCapture::get();
  ASSERT_NE(logs, nullptr);
  logs->clear();
  auto o = options();
  o.log_dropped_messages = true;
  auto ws = client(o);
  ASSERT_TRUE(io.await(ws.connect()).ok());
  ASSERT_TRUE(fake.wait_for_ws_messages(1, 1));  // the first ping
  auto raw = ws.subscribe_raw_events();
  auto typed = ws.subscribe_events();
  // Drain the pong, if it came after the receivers were made.
  fake.set_ws_replier([](std::uint64_t, const std::string&) { return std::vector<std::string>{}; });

  const std::string long_text = std::string(150, 'x') + "{";
  std::string multibyte;
  for (int i = 0; i < 250; ++i) multibyte += "\xc3\xa9";
  fake.push(1, "not json");
  fake.push(1, "42");
  fake.push(1, R"({"no":"type"})");
  fake.push(1, R"({"type":"mystery.event","x":1})");
  fake.push_binary(1, "binary");
  fake.push(1, long_text);
  fake.push(1, multibyte);
  fake.push(
      1,
      R"({"type":"message.created","channel":"general","message":{"id":"m1","agent_name":"ana","text":"hi","attachments":[]}})");

  std::vector<JsonValue> raws;
  while (raws.size() < 4) {
    auto r = next(raw);
    ASSERT_TRUE(r.has_value());
    if (r.get() == JsonValue::parse(R"({"type":"pong"})")) continue;
    raws.push_back(r.get());
  }
  EXPECT_EQ(raws[0], JsonValue(42));
  EXPECT_EQ(raws[1], JsonValue::parse(R"({"no":"type"})"));
  EXPECT_EQ(raws[2]["type"], "mystery.event");
  EXPECT_EQ(raws[3]["type"], "message.created");
  fake.push(1, R"({"type":"marker"})");
  auto marker = next(raw);
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(marker.get()["type"], "marker");  // nothing else came between

  std::vector<std::size_t> kinds;
  while (kinds.size() < 2) {
    auto t = next(typed);
    ASSERT_TRUE(t.has_value());
    if (std::holds_alternative<PongEvent>(t.get())) continue;
    kinds.push_back(t.get().index());
  }
  EXPECT_TRUE(kinds[0] == WsEvent(UnknownEvent{}).index());
  EXPECT_EQ(kinds[1], 0u);  // MessageCreatedEvent

  std::vector<std::string> warnings;
  for (const auto& e : logs->events())
    if (e.level == atb::log::Level::Warn && e.target == "vossmere::ws") warnings.push_back(e.message);
  ASSERT_EQ(warnings.size(), 5u);
  EXPECT_THAT(warnings[0], testing::StartsWith("[vossmere] Dropped non-JSON WebSocket message: "));
  EXPECT_THAT(warnings[0], testing::EndsWith(": not json"));
  EXPECT_THAT(warnings[1], testing::StartsWith("[vossmere] Dropped typed WebSocket event: "));
  EXPECT_THAT(warnings[1], testing::EndsWith(": 42"));
  EXPECT_THAT(warnings[2],
              testing::StartsWith("[vossmere] Dropped typed WebSocket event: missing field `type`"));
  EXPECT_THAT(warnings[3], testing::EndsWith(": " + long_text));  // under 200 characters: whole
  EXPECT_THAT(warnings[4], testing::EndsWith(": " + multibyte.substr(0, 400)));  // 200 characters, not bytes
}

TEST_F(StreamClientTest, DroppedTextsAreNotLoggedByDefault) {
  auto* logs = atb_test::LogCapture::get();
  ASSERT_NE(logs, nullptr);
  logs->clear();
  auto ws = client(options());
  auto raw = ws.subscribe_raw_events();
  ASSERT_TRUE(io.await(ws.connect()).ok());
  ASSERT_TRUE(fake.wait_for_ws_connections(1));
  fake.push(1, "not json");
  fake.push(1, "7");
  fake.push(1, R"({"type":"marker"})");
  for (;;) {
    auto r = next(raw);
    ASSERT_TRUE(r.has_value());
    if (r.get().is_object() && r.get()["type"] == "marker") break;
  }
  for (const auto& e : logs->events()) EXPECT_NE(e.level, atb::log::Level::Warn) << e.message;
}

TEST_F(StreamClientTest, ResubscribesRememberedChannelsAfterReconnect) {
  auto ws = client(options());
  auto life = ws.subscribe_lifecycle();
  ASSERT_TRUE(io.await(ws.connect()).ok());
  ASSERT_TRUE(io.await(ws.subscribe({"b", "a"})).ok());
  ASSERT_TRUE(io.await(ws.subscribe({"c"})).ok());
  ASSERT_TRUE(io.await(ws.unsubscribe({"b"})).ok());
  ASSERT_TRUE(fake.wait_for_ws_messages(1, 4));
  EXPECT_EQ(change(life), L::open());

  fake.drop_ws(1);  // no closing handshake: a read error
  EXPECT_THAT(changes(life, 4), ElementsAre("Error", "Close", "Reconnecting(1)", "Open"));
  ASSERT_TRUE(fake.wait_for_ws_messages(2, 2));
  auto second = received(2);
  EXPECT_EQ(second[0], R"({"channels":["a","c"],"type":"subscribe"})");
  EXPECT_EQ(second[1], R"({"type":"ping"})");

  // A closing handshake from the service is no error.
  fake.close_ws(2);
  EXPECT_THAT(changes(life, 3), ElementsAre("Close", "Reconnecting(1)", "Open"));
  ASSERT_TRUE(fake.wait_for_ws_messages(3, 1));
  EXPECT_EQ(received(3)[0], R"({"channels":["a","c"],"type":"subscribe"})");
}

// Polls until the task has ended: its queue is then closed.
#define EXPECT_TASK_ENDS(ws)                                                    \
  do {                                                                          \
    bool ended = false;                                                         \
    for (int i = 0; i < 500 && !ended; ++i) {                                   \
      auto r = io.await((ws).subscribe({}));                                    \
      ended = !r.ok() && r.error().kind() == VossmereError::Kind::NotConnected; \
      if (!ended) std::this_thread::sleep_for(20ms);                            \
    }                                                                           \
    EXPECT_TRUE(ended) << "the connection task did not end";                    \
  } while (0)

std::vector<std::chrono::steady_clock::time_point> upgrade_times(const atb_test::FakeVossmere& fake) {
  std::vector<std::chrono::steady_clock::time_point> out;
  for (const auto& r : fake.requests_to("GET", "/v1/ws")) out.push_back(r.received_at);
  return out;
}

auto refuse_with(int status) {
  return [status](const atb_test::RecordedRequest&) {
    return std::optional<FakeResponse>(FakeResponse::text(status, "busy"));
  };
}

// Attempts are counted from the last established connection and end the task
// when used up; the delays double.
TEST_F(StreamClientTest, BackoffDoublesUntilAttemptsAreUsedUp) {
  auto o = options();
  o.max_reconnect_attempts = 3;
  o.backoff_scale = 0.1;  // 100 ms, 200 ms, 400 ms
  auto ws = client(o);
  auto life = ws.subscribe_lifecycle();
  ASSERT_TRUE(io.await(ws.connect()).ok());
  ASSERT_TRUE(fake.wait_for_ws_connections(1));
  fake.set_ws_refusal(refuse_with(503));
  fake.close_ws(1);
  EXPECT_THAT(changes(life, 8), ElementsAre("Open", "Close", "Reconnecting(1)", "Error", "Reconnecting(2)",
                                            "Error", "Reconnecting(3)", "Error"));
  EXPECT_TASK_ENDS(ws);
  EXPECT_FALSE(ws.is_connected());
  EXPECT_TRUE(life.try_recv().is_empty());
  auto times = upgrade_times(fake);
  ASSERT_EQ(times.size(), 4u);  // the first connection and three attempts
  EXPECT_GE(times[2] - times[1], 190ms);
  EXPECT_GE(times[3] - times[2], 390ms);
}

TEST_F(StreamClientTest, NoReconnectAttemptsMeansTheTaskEndsAtTheFirstDrop) {
  auto o = options();
  o.max_reconnect_attempts = 0;
  auto ws = client(o);
  auto life = ws.subscribe_lifecycle();
  ASSERT_TRUE(io.await(ws.connect()).ok());
  ASSERT_TRUE(fake.wait_for_ws_connections(1));
  fake.close_ws(1);
  EXPECT_THAT(changes(life, 2), ElementsAre("Open", "Close"));
  EXPECT_TASK_ENDS(ws);
  EXPECT_TRUE(life.try_recv().is_empty());
  EXPECT_EQ(upgrade_times(fake).size(), 1u);
  // A new connect starts a new task.
  ASSERT_TRUE(io.await(ws.connect()).ok());
  EXPECT_EQ(change(life), L::open());
}

// When the re-subscription after a reconnect cannot be sent, the next attempt
// waits its backoff delay and counts against the attempts.
TEST_F(StreamClientTest, FailedResubscriptionWaitsTheBackoffDelay) {
  // Too big to be written to a closed peer. The first connection lasts until
  // the subscription has arrived, so the task remembers it before any retry.
  const std::string huge(16 * 1024 * 1024, 'c');
  atb_test::AcceptThenCloseServer server(R"("type":"subscribe")");
  auto o = options();
  o.base_url = server.base_url();
  o.max_reconnect_attempts = 3;
  o.backoff_scale = 0.5;  // 500 ms, 1 s, 2 s
  auto ws = client(o);
  auto life = ws.subscribe_lifecycle();
  ASSERT_TRUE(io.await(ws.connect()).ok());
  ASSERT_TRUE(io.await(ws.subscribe({huge})).ok());
  EXPECT_THAT(changes(life, 4), ElementsAre("Open", "Error", "Close", "Reconnecting(1)"));
  EXPECT_THAT(changes(life, 8), ElementsAre("Open", "Error", "Reconnecting(2)", "Open", "Error",
                                            "Reconnecting(3)", "Open", "Error"));
  EXPECT_TASK_ENDS(ws);
  auto times = server.accept_times();
  ASSERT_EQ(times.size(), 4u);
  EXPECT_GE(times[2] - times[1], 950ms);
  EXPECT_GE(times[3] - times[2], 1900ms);
}

TEST_F(StreamClientTest, CommandsDuringTheBackoffWaitOnlyChangeTheRememberedSet) {
  auto o = options();
  o.backoff_scale = 2.0;  // two seconds before the first attempt
  auto ws = client(o);
  auto life = ws.subscribe_lifecycle();
  ASSERT_TRUE(io.await(ws.connect()).ok());
  ASSERT_TRUE(io.await(ws.subscribe({"a", "b"})).ok());
  ASSERT_TRUE(fake.wait_for_ws_messages(1, 2));
  fake.close_ws(1);
  EXPECT_THAT(changes(life, 3), ElementsAre("Open", "Close", "Reconnecting(1)"));
  EXPECT_FALSE(ws.is_connected());
  ASSERT_TRUE(io.await(ws.subscribe({"late"})).ok());
  ASSERT_TRUE(io.await(ws.unsubscribe({"a", "never"})).ok());
  EXPECT_EQ(change(life), L::open());
  ASSERT_TRUE(fake.wait_for_ws_messages(2, 2));
  auto second = received(2);
  // One frame with every remembered name, then the first ping; nothing else.
  EXPECT_THAT(second, ElementsAre(R"({"channels":["b","late"],"type":"subscribe"})", R"({"type":"ping"})"));
}

TEST_F(StreamClientTest, DisconnectWhileConnectedClosesAndForgetsTheChannels) {
  auto ws = client(options());
  auto life = ws.subscribe_lifecycle();
  ASSERT_TRUE(io.await(ws.connect()).ok());
  ASSERT_TRUE(io.await(ws.subscribe({"a"})).ok());
  ASSERT_TRUE(fake.wait_for_ws_messages(1, 2));
  io.await(ws.disconnect());
  EXPECT_THAT(changes(life, 2), ElementsAre("Open", "Close"));
  EXPECT_TRUE(fake.wait_for_ws_closed(1));
  EXPECT_FALSE(ws.is_connected());
  auto sub = io.await(ws.subscribe({"b"}));
  ASSERT_FALSE(sub.ok());
  EXPECT_EQ(sub.error().kind(), VossmereError::Kind::NotConnected);
  io.await(ws.disconnect());  // a second one does nothing

  ASSERT_TRUE(io.await(ws.connect()).ok());
  EXPECT_EQ(change(life), L::open());
  ASSERT_TRUE(fake.wait_for_ws_messages(2, 1));
  EXPECT_FALSE(fake.wait_for_ws_messages(2, 2, 300ms));
  EXPECT_THAT(received(2), ElementsAre(R"({"type":"ping"})"));
}

TEST_F(StreamClientTest, DisconnectDuringTheBackoffWaitEndsTheTaskAtOnce) {
  auto o = options();
  o.backoff_scale = 30.0;  // half a minute before the first attempt
  std::optional<WsClient> ws = client(o);
  auto life = ws->subscribe_lifecycle();
  ASSERT_TRUE(io.await(ws->connect()).ok());
  ASSERT_TRUE(fake.wait_for_ws_connections(1));
  fake.close_ws(1);
  EXPECT_THAT(changes(life, 3), ElementsAre("Open", "Close", "Reconnecting(1)"));
  io.await(ws->disconnect());
  ws.reset();
  // Every sender is gone once the task has ended: well before the delay.
  auto r = next(life, 10s);
  EXPECT_TRUE(r.is_closed()) << static_cast<int>(r.kind());
}

TEST_F(StreamClientTest, ConnectDuringTheBackoffWaitReplacesTheTask) {
  auto o = options();
  o.backoff_scale = 30.0;
  std::optional<WsClient> ws = client(o);
  auto life = ws->subscribe_lifecycle();
  ASSERT_TRUE(io.await(ws->connect()).ok());
  ASSERT_TRUE(io.await(ws->subscribe({"a"})).ok());
  ASSERT_TRUE(fake.wait_for_ws_messages(1, 2));
  fake.close_ws(1);
  EXPECT_THAT(changes(life, 3), ElementsAre("Open", "Close", "Reconnecting(1)"));
  ASSERT_TRUE(io.await(ws->connect()).ok());
  EXPECT_EQ(change(life), L::open());
  ASSERT_TRUE(io.await(ws->subscribe({"b"})).ok());
  ASSERT_TRUE(fake.wait_for_ws_messages(2, 2));
  // The new task remembers nothing of the old one.
  EXPECT_THAT(received(2), testing::UnorderedElementsAre(R"({"type":"ping"})",
                                                         R"({"channels":["b"],"type":"subscribe"})"));
  // Dropping the client: the new task closes its connection, the old one has stopped.
  ws.reset();
  EXPECT_EQ(change(life), L::close());
  EXPECT_TRUE(fake.wait_for_ws_closed(2));
  EXPECT_TRUE(next(life, 10s).is_closed());
}

// A connect while the task connects again replaces the task; the old task,
// refused and ending afterwards, must not clear the flag of the new live
// connection, or the next connect would open a second one.
TEST_F(StreamClientTest, ReplacedTaskLeavesTheNewConnectionFlagAlone) {
  auto ws = client(options());
  auto life = ws.subscribe_lifecycle();
  ASSERT_TRUE(io.await(ws.connect()).ok());
  ASSERT_TRUE(fake.wait_for_ws_connections(1));
  // The task's first reconnect attempt is held, then refused; later upgrades pass.
  auto refused = std::make_shared<std::atomic<bool>>(false);
  fake.set_ws_refusal([refused](const atb_test::RecordedRequest&) -> std::optional<FakeResponse> {
    if (refused->exchange(true)) return std::nullopt;
    return FakeResponse::text(503, "busy").after(600ms);
  });
  fake.close_ws(1);
  EXPECT_THAT(changes(life, 3), ElementsAre("Open", "Close", "Reconnecting(1)"));
  // The held attempt: recorded first, then given its refusal.
  ASSERT_TRUE(fake.wait_for_requests(2));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!refused->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(refused->load());

  ASSERT_TRUE(io.await(ws.connect()).ok());
  EXPECT_TRUE(ws.is_connected());
  // The new task opens; the old one is refused, announces its next attempt,
  // finds its queue closed and ends.
  EXPECT_THAT(changes(life, 3), testing::UnorderedElementsAre("Open", "Error", "Reconnecting(2)"));
  ASSERT_TRUE(io.await(ws.connect()).ok());
  EXPECT_TRUE(ws.is_connected());
  EXPECT_EQ(fake.ws_connections().size(), 2u);
  EXPECT_EQ(upgrade_times(fake).size(), 3u);
  EXPECT_TRUE(life.try_recv().is_empty());
}

TEST_F(StreamClientTest, DroppingTheClientClosesTheConnectionAndTheChannels) {
  std::optional<WsClient> ws = client(options());
  auto life = ws->subscribe_lifecycle();
  auto raw = ws->subscribe_raw_events();
  ASSERT_TRUE(io.await(ws->connect()).ok());
  ASSERT_TRUE(fake.wait_for_ws_messages(1, 1));
  ws.reset();
  EXPECT_THAT(changes(life, 2), ElementsAre("Open", "Close"));
  EXPECT_TRUE(fake.wait_for_ws_closed(1));
  EXPECT_TRUE(next(life).is_closed());
  for (;;) {
    auto r = next(raw);
    if (!r.has_value()) {
      EXPECT_TRUE(r.is_closed());
      break;
    }
  }
}

// A receiver that does not keep up loses the oldest raw events and learns how many.
TEST_F(StreamClientTest, SlowRawReceiverLosesTheOldestEvents) {
  auto ws = client(options());
  auto fast = ws.subscribe_raw_events();
  ASSERT_TRUE(io.await(ws.connect()).ok());
  auto pong = next(fast);  // the answer to the first ping
  ASSERT_TRUE(pong.has_value());
  auto slow = ws.subscribe_raw_events();
  constexpr int kEvents = 1100;
  for (int i = 0; i < kEvents; ++i) fake.push(1, R"({"type":"seq","n":)" + std::to_string(i) + "}");
  int last = -1;
  while (last < kEvents - 1) {
    auto r = next(fast);
    ASSERT_FALSE(r.is_empty() || r.is_closed());
    if (r.has_value()) last = r.get()["n"].get<int>();
  }
  auto first = slow.try_recv();
  ASSERT_TRUE(first.is_lagged());
  EXPECT_EQ(first.missed(), static_cast<std::uint64_t>(kEvents - kRawEventCapacity));
  auto oldest = slow.try_recv();
  ASSERT_TRUE(oldest.has_value());
  EXPECT_EQ(oldest.get()["n"], kEvents - static_cast<int>(kRawEventCapacity));
}

// A holding receiver that does not read holds the stream back instead: the
// task stops reading the socket (the rest waits there), keeps pinging on the
// same connection, and once the receiver reads every event arrives, in order.
TEST_F(StreamClientTest, HoldingRawReceiverHoldsTheStreamBackAndLosesNothing) {
  auto o = options();
  o.ping_interval = 150ms;  // a pong late by two intervals would end the connection
  auto ws = client(o);
  auto life = ws.subscribe_lifecycle();
  auto held = ws.subscribe_raw_events_holding();
  ASSERT_TRUE(io.await(ws.connect()).ok());
  constexpr int kEvents = 3 * static_cast<int>(kRawEventCapacity);
  for (int i = 0; i < kEvents; ++i) fake.push(1, R"({"type":"seq","n":)" + std::to_string(i) + "}");
  const auto pings = received(1).size();
  ASSERT_TRUE(fake.wait_for_ws_messages(1, pings + 10));
  EXPECT_EQ(fake.ws_connections().size(), 1u);
  EXPECT_TRUE(fake.ws_connection(1)->open);

  int expected = 0;
  while (expected < kEvents) {
    auto r = next(held);
    ASSERT_TRUE(r.has_value()) << "kind " << static_cast<int>(r.kind()) << " after " << expected;
    if (r.get()["type"] == "pong") continue;  // answers to the pings, queued behind the events
    ASSERT_EQ(r.get()["n"], expected);
    ++expected;
  }
  EXPECT_EQ(describe(change(life)), "Open");
  EXPECT_TRUE(life.try_recv().is_empty()) << "no error, close or reconnect while held";
  EXPECT_EQ(fake.ws_connections().size(), 1u);
}

// A connection that goes silent (no pong, no event) is taken for dead two
// ping intervals after the first unanswered ping: it is logged, closed and
// replaced by the usual reconnect; a live one is kept.
TEST_F(StreamClientTest, SilentConnectionIsClosedAndReplaced) {
  auto* logs = atb_test::LogCapture::get();
  ASSERT_NE(logs, nullptr);
  logs->clear();
  auto o = options();
  o.ping_interval = 150ms;
  // The first connection swallows everything; later ones answer.
  fake.set_ws_replier([](std::uint64_t id, const std::string& text) {
    std::vector<std::string> out;
    if (id != 1 && text == R"({"type":"ping"})") out.push_back(R"({"type":"pong"})");
    return out;
  });
  auto ws = client(o);
  auto life = ws.subscribe_lifecycle();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(io.await(ws.connect()).ok());
  ASSERT_TRUE(io.await(ws.subscribe({"general"})).ok());
  EXPECT_EQ(change(life), L::open());
  auto lost = change(life);
  ASSERT_EQ(lost.kind, L::Kind::Error) << describe(lost);
  EXPECT_THAT(lost.error, testing::HasSubstr("after a ping"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2 * o.ping_interval);
  EXPECT_THAT(changes(life, 3), ElementsAre("Close", "Reconnecting(1)", "Open"));
  ASSERT_TRUE(fake.wait_for_ws_closed(1));
  ASSERT_TRUE(fake.wait_for_ws_messages(2, 1));
  EXPECT_EQ(received(2)[0], R"({"channels":["general"],"type":"subscribe"})");
  bool logged = false;
  for (const auto& e : logs->events())
    logged = logged || (e.level == atb::log::Level::Warn && e.message.find("silent") != std::string::npos);
  EXPECT_TRUE(logged);

  // The answering connection outlives many intervals.
  const auto pings = received(2).size();
  ASSERT_TRUE(fake.wait_for_ws_messages(2, pings + 10));
  EXPECT_TRUE(fake.ws_connection(2)->open);
  EXPECT_EQ(fake.ws_connections().size(), 2u);
}

// Lifecycle changes are held 128 deep: 143 changes leave a slow receiver 15 behind.
TEST_F(StreamClientTest, SlowLifecycleReceiverLosesTheOldestChanges) {
  auto o = options();
  o.max_reconnect_attempts = 70;
  o.backoff_scale = 0.0;
  std::optional<WsClient> ws = client(o);
  auto slow = ws->subscribe_lifecycle();
  ASSERT_TRUE(io.await(ws->connect()).ok());
  ASSERT_TRUE(fake.wait_for_ws_connections(1));
  fake.set_ws_refusal(refuse_with(503));
  fake.drop_ws(1);
  // Open, then Error, Close, Reconnecting 1, then 70 refused attempts with
  // Reconnecting 2..70 between them.
  ASSERT_TRUE(fake.wait_for_requests(71, 30s));
  EXPECT_TASK_ENDS(*ws);
  ws.reset();
  auto first = next(slow);
  ASSERT_TRUE(first.is_lagged()) << static_cast<int>(first.kind());
  EXPECT_EQ(first.missed(), 143u - kLifecycleCapacity);
  std::vector<L> held;
  for (;;) {
    auto r = next(slow);
    if (!r.has_value()) {
      EXPECT_TRUE(r.is_closed());
      break;
    }
    held.push_back(r.get());
  }
  ASSERT_EQ(held.size(), kLifecycleCapacity);
  EXPECT_EQ(held.back().kind, L::Kind::Error);
  EXPECT_EQ(held[held.size() - 2], L::reconnecting(70));
  EXPECT_EQ(upgrade_times(fake).size(), 71u);
}

}  // namespace
}  // namespace vossmere
