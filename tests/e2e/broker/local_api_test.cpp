// The local API of a running broker (against `fake-vossmere --service`):
// health without a key, the key on every other path, both key headers on
// /ws, a fresh dashboard stream, and the terminal-input stream for a name
// that has no agent.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/broker/broker_env.hpp"
#include "e2e/broker/fake_service_process.hpp"
#include "e2e/broker/http_probe.hpp"
#include "e2e/broker/running_broker.hpp"
#include "fakes/process_runner.hpp"
#include "fakes/ws_test_client.hpp"

namespace atb_test {
namespace {

using nlohmann::json;
using Kind = WsTestClient::Received::Kind;

TEST(LocalApi, HealthIsPublicEverythingElseNeedsTheKey) {
  RunningBroker b;
  ASSERT_GT(b.port, 0) << b.failure;
  auto health = b.get("/health");
  EXPECT_EQ(health.rfind("HTTP/1.1 200", 0), 0u) << health;
  EXPECT_EQ(json::parse(http_body(health))["service"], "agent-trellan-listen");

  auto unknown = b.get("/nope");
  EXPECT_EQ(unknown.rfind("HTTP/1.1 401", 0), 0u) << unknown;
  EXPECT_EQ(http_body(unknown),
            R"({"error":{"code":"unauthorized","message":"Missing or invalid API key","retryable":false,"statusCode":401}})");
  auto found_not = b.get("/nope", "x-api-key: e2e-key\r\n");
  EXPECT_EQ(found_not.rfind("HTTP/1.1 404", 0), 0u) << found_not;
  auto wrong_method = http_exchange(b.port, "DELETE /ws HTTP/1.1\r\nconnection: close\r\nx-api-key: e2e-key\r\n\r\n");
  ASSERT_TRUE(wrong_method);
  EXPECT_EQ(wrong_method->rfind("HTTP/1.1 405", 0), 0u) << *wrong_method;
  auto replay = b.get("/api/events/replay?sinceSeq=0", "authorization: Bearer e2e-key\r\n");
  EXPECT_EQ(replay.rfind("HTTP/1.1 200", 0), 0u) << replay;
  auto window = json::parse(http_body(replay));
  EXPECT_TRUE(window["events"].is_array());
  EXPECT_TRUE(window.contains("gap") && window.contains("oldestAvailable"));
}

TEST(LocalApi, DashboardStreamTakesEitherKeyHeaderAndStartsWithAPing) {
  RunningBroker b;
  ASSERT_GT(b.port, 0) << b.failure;
  auto port = static_cast<std::uint16_t>(b.port);
  auto [keyless, refused] = WsTestClient::connect(port, "/ws", {});
  EXPECT_FALSE(keyless);
  EXPECT_EQ(refused.status, 401u);
  auto latest = json::parse(http_body(b.get("/api/events/replay", "x-api-key: e2e-key\r\n")));
  for (const auto& headers : {WsTestClient::Headers{{"X-API-Key", "e2e-key"}},
                              WsTestClient::Headers{{"Authorization", "bearer e2e-key"}}}) {
    const std::string since = latest["events"].empty() ? "0" : std::to_string(latest["events"].back()["seq"].get<std::uint64_t>());
    auto [c, no] = WsTestClient::connect(port, "/ws?sinceSeq=" + since, headers);
    ASSERT_TRUE(c) << no.status << " " << no.body;
    // Nothing to replay after the latest number: the live phase's Ping comes first.
    auto first = c->next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, Kind::Ping);
  }
}

// A client's Close is answered with a Close and ends the session; what
// else a client sends (text, Pings) changes nothing.
TEST(LocalApi, DashboardStreamAnswersTheClientsClose) {
  RunningBroker b;
  ASSERT_GT(b.port, 0) << b.failure;
  auto [c, no] = WsTestClient::connect(static_cast<std::uint16_t>(b.port), "/ws", {{"X-API-Key", "e2e-key"}});
  ASSERT_TRUE(c) << no.status << " " << no.body;
  ASSERT_TRUE(c->send_text(R"({"type":"hello"})"));
  ASSERT_TRUE(c->ping("p1"));
  // The Pong proves the server has read past the text.
  for (;;) {
    auto got = c->next();
    ASSERT_TRUE(got) << "no Pong";
    ASSERT_NE(got->kind, Kind::Close) << got->data;
    if (got->kind == Kind::Pong) break;
  }
  ASSERT_TRUE(c->close());
  std::optional<WsTestClient::Received> answer;
  while ((answer = c->next()) && answer->kind != Kind::Close) {
  }
  ASSERT_TRUE(answer) << "the Close was never answered";
  EXPECT_EQ(answer->data.rfind("error", 0), std::string::npos) << answer->data;
  EXPECT_TRUE(b.broker->wait_stderr("dashboard WS client disconnected")) << b.broker->stderr_text();
}

TEST(LocalApi, TerminalInputForANameWithoutAgentGetsAnErrorFrameAndClose) {
  RunningBroker b;
  ASSERT_GT(b.port, 0) << b.failure;
  RunOptions o;
  o.args = {"ws://127.0.0.1:" + std::to_string(b.port) + "/api/input/nope/stream", "-H", "X-API-Key: e2e-key",
            "read:1", "read:1"};
  auto run = run_program(std::string(ATB_FAKES_DIR) + "/ws-probe", o);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out,
            R"({"type":"text","data":"{\"code\":\"agent_not_found\",\"message\":\"agent_not_found: no worker named 'nope'\",\"retryable\":false,\"statusCode\":404,\"type\":\"pty_input_error\"}"})"
            "\n"
            R"({"type":"close","data":"0"})"
            "\n");
}

}  // namespace
}  // namespace atb_test
