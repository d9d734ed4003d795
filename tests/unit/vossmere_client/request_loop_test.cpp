// The request loop: which statuses are repeated and after which waits, 204
// answers, the envelope rules and the display text of every error.

#include <gtest/gtest.h>

#include "net/websocket_client.hpp"
#include "unit/vossmere_client/client_test_support.hpp"
#include "vossmere/client/operations.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using atb_test::FakeResponse;
using atb_test::FakeVossmere;
using namespace vossmere;
using namespace std::chrono_literals;
using vossmere_test::client_for;
using vossmere_test::run;

constexpr const char* kAgentData =
    R"({"id":"a1","name":"w","type":"agent","status":"online","persona":null})";

std::chrono::milliseconds scaled(int ms) {
  return std::chrono::milliseconds(static_cast<int>(ms * vossmere_test::kWaitScale));
}

struct LoopCase {
  const char* name;
  std::vector<FakeResponse> answers;
  std::size_t requests;
  std::vector<int> waits_ms;  // unscaled waits between the requests, in order
  std::string outcome;        // "ok", or the display text of the error
  VossmereError::Kind kind = VossmereError::Kind::Http;
  std::uint16_t status = 0;
};

TEST(VossmereRequestLoop, StatusSequences) {
  std::vector<LoopCase> cases = {
      {"503 503 200",
       {FakeResponse::text(503, "busy"), FakeResponse::text(503, "busy"), FakeResponse::ok_data(kAgentData)},
       3,
       {200, 400},
       "ok"},
      {"500 x3",
       {FakeResponse::json(500, "{}")},
       3,
       {200, 400},
       "Invalid response: Max retries exceeded",
       VossmereError::Kind::InvalidResponse},
      {"502 then 409",
       {FakeResponse::text(502, ""), FakeResponse::api_error(409, "conflict", "exists")},
       2,
       {200},
       "API error (conflict): exists",
       VossmereError::Kind::Api,
       409},
      {"599 repeated", {FakeResponse::text(599, ""), FakeResponse::ok_data(kAgentData)}, 2, {200}, "ok"},
      {"600 decoded at once",
       {FakeResponse::api_error(600, "odd", "six hundred")},
       1,
       {},
       "API error (odd): six hundred",
       VossmereError::Kind::Api,
       600},
      {"499 decoded at once",
       {FakeResponse::api_error(499, "closed", "gone")},
       1,
       {},
       "API error (closed): gone",
       VossmereError::Kind::Api,
       499},
      {"ok without data",
       {FakeResponse::json(200, R"({"ok":true})")},
       1,
       {},
       "Invalid response: Response missing data field",
       VossmereError::Kind::InvalidResponse},
      {"not ok without error",
       {FakeResponse::json(200, R"({"ok":false})")},
       1,
       {},
       "API error (unknown_error): Unknown error",
       VossmereError::Kind::Api,
       200},
      {"404 whose envelope is ok", {FakeResponse::ok_data(kAgentData, 404)}, 1, {}, "ok"},
      {"404 html", {FakeResponse::text(404, "<html>nope</html>")}, 1, {}, "", VossmereError::Kind::Http},
      {"missing ok flag", {FakeResponse::json(200, R"({"data":{}})")}, 1, {}, "", VossmereError::Kind::Http},
      {"204 for a record", {FakeResponse::no_content()}, 1, {}, "", VossmereError::Kind::Json},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeVossmere fake;
    fake.script("GET", "/v1/agents/{name}", c.answers);
    auto client = client_for(fake.base_url());
    const auto start = std::chrono::steady_clock::now();
    auto result = run(get_agent(client, "w"));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), c.requests);
    for (std::size_t i = 0; i < c.waits_ms.size(); ++i) {
      EXPECT_GE(reqs[i + 1].received_at - reqs[i].received_at, scaled(c.waits_ms[i])) << "wait " << i;
    }
    if (c.outcome == "ok") {
      ASSERT_TRUE(result.ok()) << result.error().to_string();
      EXPECT_EQ(result->id, "a1");
      continue;
    }
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), c.kind);
    if (!c.outcome.empty()) {
      EXPECT_EQ(result.error().to_string(), c.outcome);
    }
    if (c.kind == VossmereError::Kind::Api) {
      EXPECT_EQ(result.error().status(), c.status);
    }
    if (c.kind == VossmereError::Kind::Http) {
      EXPECT_TRUE(result.error().to_string().starts_with("HTTP error: "));
    }
    if (c.kind == VossmereError::Kind::Json) {
      EXPECT_TRUE(result.error().to_string().starts_with("JSON error: "));
    }
    // The last wait is spent before giving up: three server errors cost all three waits.
    if (c.outcome == "Invalid response: Max retries exceeded") {
      EXPECT_GE(elapsed, scaled(200 + 400 + 800));
    }
  }
}

TEST(VossmereRequestLoop, TransportFailureIsNotRepeated) {
  auto client = client_for("http://127.0.0.1:" + std::to_string(atb_test::unused_port()));
  auto result = run(get_agent(client, "w"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), VossmereError::Kind::Http);
  EXPECT_TRUE(result.error().to_string().starts_with("HTTP error: "));

  // The server reads the request, then drops the connection: on a fresh
  // client, on a connection reused after an answer, and after a server error.
  const std::string spawn_path = "/v1/agents/spawn";
  struct Case {
    const char* name;
    std::vector<FakeResponse> answers;
    bool warm;               // one successful spawn first, on the same client
    std::size_t dropped_at;  // requests that reach the server, the dropped one last
  };
  const char* spawned =
      R"({"id":"a1","name":"w","token":"t","cli":"claude","task":"x","channel":null,"status":"spawned",)"
      R"("created_at":"c","already_existed":false})";
  std::vector<Case> cases = {
      {"first request", {FakeResponse::dropped()}, false, 1},
      {"reused connection", {FakeResponse::ok_data(spawned), FakeResponse::dropped()}, true, 2},
      {"after a server error", {FakeResponse::text(500, ""), FakeResponse::dropped()}, false, 2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeVossmere fake;
    fake.script("POST", spawn_path, c.answers);
    auto spawning = client_for(fake.base_url());
    if (c.warm) {
      auto first = run(request_spawn_agent(spawning, SpawnAgentRequest{"w", "claude", "x"}));
      ASSERT_TRUE(first.ok()) << first.error().to_string();
    }
    auto failed = run(request_spawn_agent(spawning, SpawnAgentRequest{"w", "claude", "x"}));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind(), VossmereError::Kind::Http);
    EXPECT_EQ(fake.requests_to("POST", spawn_path).size(), c.dropped_at);
  }

  // Idempotent reads keep connection reuse; the loop itself adds no attempt
  // after the transport failure (the transport may resend a read once).
  FakeVossmere fake;
  fake.script("GET", "/v1/agents/{name}", {FakeResponse::text(500, ""), FakeResponse::dropped()});
  auto again = run(get_agent(client_for(fake.base_url()), "w"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), VossmereError::Kind::Http);
  EXPECT_GE(fake.requests().size(), 2u);
  EXPECT_LE(fake.requests().size(), 3u);
}

// Two posts on one client, the server dropping the second after reading it:
// the second message reaches the service once, and the caller learns of it.
TEST(VossmereRequestLoop, DroppedChannelPostIsDeliveredOnce) {
  FakeVossmere fake;
  const char* posted = R"({"id":"m1","agent_name":"w","agent_id":"a1","text":"message 1","created_at":"c"})";
  fake.script("POST", "/v1/channels/{name}/messages",
              {FakeResponse::ok_data(posted), FakeResponse::dropped()});
  auto client = client_for(fake.base_url(), "agent-token");
  auto first = run(send_to_channel(client, "general", PostMessageRequest{"message 1"}));
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  auto second = run(send_to_channel(client, "general", PostMessageRequest{"message 2"}));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind(), VossmereError::Kind::Http);
  std::vector<std::string> bodies;
  for (const auto& r : fake.requests_to("POST", "/v1/channels/general/messages")) bodies.push_back(r.body);
  EXPECT_EQ(bodies, (std::vector<std::string>{R"({"text":"message 1"})", R"({"text":"message 2"})"}));
}

// A slow answer ends the call as a transport failure once the client's total
// limit (30 s unless shortened) runs out, with no further attempt; a client
// made from another key keeps the limit.
TEST(VossmereRequestLoop, RequestTimeLimitEndsASlowAnswer) {
  EXPECT_EQ(ClientOptions{}.request_timeout, 30s);
  FakeVossmere fake;
  fake.script("GET", "/v1/agents/{name}", {FakeResponse::ok_data(kAgentData).after(20s)});
  ClientOptions options;
  options.api_key = "vm_workspace_key";
  options.base_url = fake.base_url();
  options.retry_wait_scale = vossmere_test::kWaitScale;
  options.request_timeout = 200ms;
  auto client = build_http_client(options);
  ASSERT_TRUE(client.ok());
  auto swapped = vossmere_client_from_key(client.value(), "agent-token");
  ASSERT_TRUE(swapped.ok());
  for (const auto& c : {client.value(), swapped.value()}) {
    fake.clear_requests();
    auto result = run(get_agent(c, "w"));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), VossmereError::Kind::Http) << result.error().to_string();
    EXPECT_EQ(fake.requests().size(), 1u);
  }
}

TEST(VossmereErrors, DisplayTexts) {
  EXPECT_EQ(VossmereError::api("c", "m", 418).to_string(), "API error (c): m");
  EXPECT_EQ(VossmereError::http("boom").to_string(), "HTTP error: boom");
  EXPECT_EQ(VossmereError::json("bad").to_string(), "JSON error: bad");
  EXPECT_EQ(VossmereError::url("u").to_string(), "URL error: u");
  EXPECT_EQ(VossmereError::websocket("w").to_string(), "WebSocket error: w");
  EXPECT_EQ(VossmereError::invalid_response("x").to_string(), "Invalid response: x");
  EXPECT_EQ(VossmereError::not_connected().to_string(), "WebSocket not connected. Call connect() first.");
  atb::net::WsError ws;
  ws.message = "failed to open wss://h/v1/ws?api_key=vm_secret&x=1";
  auto boxed = box_ws_error(ws);
  EXPECT_EQ(boxed.kind(), VossmereError::Kind::WebSocket);
  EXPECT_EQ(boxed.to_string().find("vm_secret"), std::string::npos);
}

}  // namespace
