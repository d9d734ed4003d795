// Frames on the outbound queue, the local API's time limit, agent states and
// the start-up API's answers.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "broker/listen_api/connect_host.hpp"
#include "broker/listen_api/health_payload.hpp"
#include "broker/loop_messages/io.hpp"
#include "broker/runtime/startup_api.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace asio = boost::asio;
using namespace atb::runtime;
using nlohmann::json;
using namespace std::chrono_literals;

TEST(Emission, FullQueueWaitsAndClosedQueueFails) {
  asio::io_context ioc;
  // Room for one frame, so the first send fills the queue and the second has to wait.
  auto ch = atb::net::make_channel<atb::protocol::ProtocolEnvelope>(1);
  bool second_done = false;
  auto run = [&]() -> asio::awaitable<void> {
    auto first = enqueue_frame(ch.sender, "a", std::nullopt, 1);
    (void)co_await std::move(first);
    auto second = send_error_frame(ch.sender, std::string("r1"), "c", "m", true, std::nullopt);
    auto result = co_await std::move(second);
    second_done = result.ok();
  };
  asio::co_spawn(ioc, run(), asio::detached);
  // poll runs whatever is ready and returns, where run would block on the waiting send.
  ioc.poll();
  EXPECT_FALSE(second_done);
  auto a = ch.receiver.try_recv();
  ASSERT_TRUE(a.value);
  EXPECT_EQ(a.value->v, 2u);
  // Taking the first frame freed the slot, so the suspended send can now finish.
  ioc.poll();
  EXPECT_TRUE(second_done);
  auto err = ch.receiver.try_recv();
  ASSERT_TRUE(err.value);
  EXPECT_EQ(err.value->request_id, "r1");
  // An absent data value is sent as null, not left out.
  EXPECT_EQ(err.value->payload.dump(), R"({"code":"c","data":null,"message":"m","retryable":true})");

  ch.receiver.close();
  atb::Result<void> closed;
  auto fail = [&]() -> asio::awaitable<void> {
    auto sending = emit_broker_event(ch.sender, atb::protocol::AgentContextLow{"w", 5});
    closed = co_await std::move(sending);
  };
  asio::co_spawn(ioc, fail(), asio::detached);
  // The first coroutine's end left the context without work and therefore stopped; without a
  // restart, run would return at once and `closed` would stay unset.
  ioc.restart();
  ioc.run();
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message(), "failed to enqueue outbound frame");
  EXPECT_EQ(closed.error().causes(), std::vector<std::string>{"channel closed"});
}

// The awaitable is named before it is awaited, so a temporary event (here
// converted from its alternative type) is gone by the time the frame is built.
// The filler takes over the freed text, which a kept reference would read.
TEST(Emission, BrokerEventFromATemporaryKeepsItsContent) {
  asio::io_context ioc;
  auto ch = atb::net::make_channel<atb::protocol::ProtocolEnvelope>(1);
  // 64 characters are too long for the string's internal buffer, so the text lives on the heap,
  // where a stale reference would show.
  const std::string name(64, 'w');
  // Starts as an error, so a coroutine that does not reach its end fails the check below.
  atb::Result<void> sent = atb::Error("not run");
  auto run = [&]() -> asio::awaitable<void> {
    auto sending = emit_broker_event(ch.sender, atb::protocol::AgentContextLow{name, 7});
    std::string filler(name.size(), 'x');
    sent = co_await std::move(sending);
    EXPECT_EQ(filler.size(), name.size());
  };
  asio::co_spawn(ioc, run(), asio::detached);
  ioc.run();
  ASSERT_TRUE(sent.ok());
  auto got = ch.receiver.try_recv();
  ASSERT_TRUE(got.value);
  EXPECT_EQ(got.value->type, "event");
  EXPECT_EQ(got.value->payload.value("name", std::string()), name);
  EXPECT_EQ(got.value->payload.value("pct", 0), 7);
}

TEST(Emission, HttpApiEventGivesUpAfterItsTimeLimit) {
  asio::io_context ioc;
  auto ch = atb::net::make_channel<atb::protocol::ProtocolEnvelope>(1);
  (void)ch.sender.try_send(atb::protocol::ProtocolEnvelope{});
  bool returned = false;
  auto run = [&]() -> asio::awaitable<void> {
    auto emitting = emit_http_api_event(ch.sender, json{{"kind", "x"}}, 25ms);
    co_await std::move(emitting);
    returned = true;
  };
  asio::co_spawn(ioc, run(), asio::detached);
  // Nobody reads the full queue, so only the time limit can end the coroutine and let run return.
  ioc.run();
  EXPECT_TRUE(returned);
  EXPECT_EQ(ch.receiver.size(), 1u);  // the event was abandoned
}

TEST(Emission, AgentStateMessagesAndTheirTimestamps) {
  // The reason is trimmed, and one that is blank after trimming is left out of the message
  // altogether.
  auto msg = agent_state_message("w", "exited", std::string(" restarted "));
  EXPECT_EQ(msg["reason"], "restarted");
  EXPECT_EQ(msg["type"], "agent.state");
  EXPECT_EQ(msg["agent"], json({{"name", "w"}}));
  EXPECT_TRUE(msg["timestamp"].get<std::string>().ends_with("+00:00"));
  EXPECT_FALSE(agent_state_message("w", "idle", std::string("  ")).contains("reason"));
  using namespace std::chrono;
  auto base = system_clock::time_point{} + seconds(1700000000);
  // The fraction takes the fewest digits that hold the value, in groups of three: none, then 120
  // ms as ".120", then 1 µs as ".000001". The flag chooses between "Z" and "+00:00" for UTC.
  EXPECT_EQ(rfc3339_shortest(base, true), "2023-11-14T22:13:20Z");
  EXPECT_EQ(rfc3339_shortest(base + milliseconds(120), true), "2023-11-14T22:13:20.120Z");
  EXPECT_EQ(rfc3339_shortest(base + microseconds(1), false), "2023-11-14T22:13:20.000001+00:00");

  // Room for one command, so the second publish meets a full queue.
  auto cmd = atb::net::make_channel<atb::service::BridgeCommand>(1);
  publish_agent_state(cmd.sender, "w", "idle", std::string("idle_threshold"));
  publish_agent_state(cmd.sender, "w", "idle", std::string("idle_threshold"));  // full: dropped, never waits
  auto taken = cmd.receiver.try_recv();
  ASSERT_TRUE(taken.value);
  EXPECT_EQ(taken.value->kind, atb::service::BridgeCommand::Kind::Publish);
  EXPECT_EQ(taken.value->value["state"], "idle");
  EXPECT_FALSE(cmd.receiver.try_recv().value);
}

TEST(StartupApi, AnswersByTheFirstLineOfTheRequest) {
  auto health = startup_api_response("GET /health HTTP/1.1\r\nhost: x\r\n\r\n");
  // rfind from position 0 checks the start only, since the length depends on the body.
  EXPECT_EQ(health.rfind("HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: ", 0), 0u);
  EXPECT_NE(health.find("\r\nconnection: close\r\n\r\n{\"agentCount\":0,"), std::string::npos);
  // The path must match exactly, so a query string is enough to miss it. Requests with no path at
  // all get the same retry answer, whose body is 32 bytes long.
  for (const char* req :
       {"GET /health?x=1 HTTP/1.1\r\n", "POST /api/spawn HTTP/1.1\r\n", "", "GET", "GET\t\t"}) {
    auto r = startup_api_response(req);
    EXPECT_TRUE(
        r.ends_with("content-length: 32\r\nconnection: close\r\n\r\nBroker is starting, please retry"))
        << req;
  }
  // The method is ignored, repeated spaces are skipped and the protocol version may be missing.
  EXPECT_EQ(startup_api_response("PUT  /health").rfind("HTTP/1.1 200", 0), 0u);
}

TEST(HealthPayload, StatusAndWorkspaces) {
  ::unsetenv("AGENT_TRELLAN_STARTUP_ERROR_CODE");
  // With neither a default nor memberships, the workspace id is a placeholder, while the default
  // is reported as null.
  auto plain = atb::listen_api::health_payload(std::nullopt, {});
  EXPECT_EQ(plain["status"], "ok");
  EXPECT_EQ(plain["vossmereConnected"], true);
  EXPECT_EQ(plain["workspaceId"], "ws_unknown");
  EXPECT_TRUE(plain["defaultWorkspaceId"].is_null());
  ::setenv("AGENT_TRELLAN_STARTUP_ERROR_CODE", " RATE_LIMIT_EXCEEDED ", 1);
  // The padded error code still degrades the status. Without a default argument the first
  // membership gives the workspace id, even though w2 is the one flagged as default.
  auto degraded =
      atb::listen_api::health_payload(std::nullopt, {{"w1", std::nullopt, false}, {"w2", "b", true}});
  EXPECT_EQ(degraded["status"], "degraded");
  EXPECT_EQ(degraded["vossmereConnected"], false);
  EXPECT_EQ(degraded["workspaceId"], "w1");
  // An absent alias is left out of its entry, unlike the default id above, which becomes null.
  EXPECT_EQ(
      degraded["memberships"].dump(),
      R"([{"is_default":false,"workspace_id":"w1"},{"is_default":true,"workspace_alias":"b","workspace_id":"w2"}])");
  ::setenv("AGENT_TRELLAN_STARTUP_ERROR_CODE", "", 1);
  // A code that is set but empty is no error, so the status is ok. The connected flag is false all
  // the same: the two fields are judged separately.
  auto empty = atb::listen_api::health_payload(std::string("d"), {});
  EXPECT_EQ(empty["status"], "ok");
  EXPECT_EQ(empty["vossmereConnected"], false);
  EXPECT_EQ(empty["workspaceId"], "d");
  ::unsetenv("AGENT_TRELLAN_STARTUP_ERROR_CODE");
}

// Wildcard addresses are for binding, so a client is given the loopback address of the same
// family. IPv6 hosts come back in brackets, as a URL needs them. For an empty host only the flag
// tells which family to use.
TEST(ConnectHost, ClientHostForBind) {
  using atb::listen_api::connect_host_for_bind;
  EXPECT_EQ(connect_host_for_bind("0.0.0.0", false), "127.0.0.1");
  EXPECT_EQ(connect_host_for_bind("::", true), "[::1]");
  EXPECT_EQ(connect_host_for_bind("[::]", true), "[::1]");
  EXPECT_EQ(connect_host_for_bind("", false), "127.0.0.1");
  EXPECT_EQ(connect_host_for_bind("", true), "[::1]");
  EXPECT_EQ(connect_host_for_bind(" 127.0.0.1 ", false), "127.0.0.1");
  EXPECT_EQ(connect_host_for_bind("::1", true), "[::1]");
  EXPECT_EQ(connect_host_for_bind("localhost", false), "localhost");
  // A lone bracket is not a bracketed address and comes back unchanged.
  EXPECT_EQ(connect_host_for_bind("[", false), "[");
}

}  // namespace
