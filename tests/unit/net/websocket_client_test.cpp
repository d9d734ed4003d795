/*
 * Drives WebSocketClient against a fake service over real loopback sockets, checking what the
 * client reports and, where it matters, what the service saw. Each client call is a coroutine that
 * run() takes to its end on the fixture's io_context, so the tests read as plain sequential code.
 * The fake's wait_for calls come before its records are inspected or a connection is addressed by
 * id. Failures are told apart by error kind, and connection errors must not contain the token from
 * the URL.
 */
#include "net/websocket_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fakes/fake_vossmere.hpp"
#include "unit/net/net_test_support.hpp"

namespace {

using atb::net::WebSocketClient;
using atb::net::WsErrorKind;
using atb::net::WsMessageKind;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// ws is declared after ioc and so is destroyed before the context whose executor it was given.
class WebSocketClientTest : public testing::Test {
 protected:
  std::string stream_url() const { return fake.ws_base_url() + "/v1/ws?token=s3cr3t&origin_surface=sdk"; }

  template <class T>
  T run(asio::awaitable<T> task) {
    // Returns once the context has no work left, not merely when the task is done, so an operation
    // left pending on ioc would hold it up.
    return atb_test::run_coroutine(ioc, std::move(task));
  }

  atb_test::FakeVossmere fake;
  asio::io_context ioc;
  WebSocketClient ws{ioc.get_executor()};
};

TEST_F(WebSocketClientTest, ConnectsSendsAndReceivesTextAndBinary) {
  auto connected = run(ws.connect(stream_url()));
  ASSERT_TRUE(connected.ok()) << connected.error().message;
  EXPECT_TRUE(ws.is_open());
  // The client may finish connecting before the fake has recorded it, so wait before looking it
  // up.
  ASSERT_TRUE(fake.wait_for_ws_connections(1));
  auto conn = fake.ws_connections().at(0);
  EXPECT_EQ(conn.upgrade.path, "/v1/ws");
  EXPECT_EQ(conn.upgrade.query, "token=s3cr3t&origin_surface=sdk");
  EXPECT_EQ(conn.upgrade.header("Host"), "127.0.0.1:" + std::to_string(fake.port()));
  // The client adds no User-Agent of its own to the upgrade request.
  EXPECT_FALSE(conn.upgrade.header("User-Agent").has_value());

  ASSERT_TRUE(run(ws.send_text(R"({"channels":["general"],"type":"subscribe"})")).ok());
  ASSERT_TRUE(fake.wait_for_ws_messages(conn.id, 1));
  EXPECT_THAT(fake.ws_connection(conn.id)->received,
              testing::ElementsAre(R"({"channels":["general"],"type":"subscribe"})"));

  // Both messages are pushed before the first receive(), which shows that they are kept apart and
  // delivered in order, each with its kind.
  ASSERT_TRUE(fake.push(conn.id, R"({"type":"message.created"})"));
  ASSERT_TRUE(fake.push_binary(conn.id, std::string("\x01\x02", 2)));
  auto text = run(ws.receive());
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_EQ(text.value().kind, WsMessageKind::Text);
  EXPECT_EQ(text.value().data, R"({"type":"message.created"})");
  auto binary = run(ws.receive());
  ASSERT_TRUE(binary.ok());
  EXPECT_EQ(binary.value().kind, WsMessageKind::Binary);
  EXPECT_EQ(binary.value().data, std::string("\x01\x02", 2));
}

// Two kinds of ping are sent: a WebSocket control frame, and a text message that the service
// answers with JSON.
TEST_F(WebSocketClientTest, PingsAreAnsweredBothAsControlFramesAndAsJson) {
  std::vector<std::pair<atb::net::WsControlKind, std::string>> control;
  ws.set_control_handler(
      [&control](atb::net::WsControlKind k, std::string_view p) { control.emplace_back(k, p); });
  ASSERT_TRUE(run(ws.connect(stream_url())).ok());
  ASSERT_TRUE(run(ws.ping("p1")).ok());
  ASSERT_TRUE(run(ws.send_text(R"({"type":"ping"})")).ok());
  // This single receive() returns the JSON reply, while the control pong that came in before it
  // goes to the handler and is not returned as a message.
  auto reply = run(ws.receive());
  ASSERT_TRUE(reply.ok()) << reply.error().message;
  EXPECT_EQ(reply.value().data, R"({"type":"pong"})");
  ASSERT_FALSE(control.empty());
  EXPECT_EQ(control[0].first, atb::net::WsControlKind::Pong);
  EXPECT_EQ(control[0].second, "p1");
}

// A close frame is a successful receive() of kind Close that carries the code; a connection that
// just vanishes is an error, ConnectionLost.
TEST_F(WebSocketClientTest, ServerCloseAndDropAreToldApart) {
  ASSERT_TRUE(run(ws.connect(stream_url())).ok());
  ASSERT_TRUE(fake.wait_for_ws_connections(1));
  fake.close_ws(1, 4001);
  auto closed = run(ws.receive());
  ASSERT_TRUE(closed.ok()) << closed.error().message;
  EXPECT_EQ(closed.value().kind, WsMessageKind::Close);
  EXPECT_EQ(closed.value().close_code, 4001);
  EXPECT_FALSE(ws.is_open());
  // The close is reported once. Reading again gives NotOpen rather than a second Close.
  auto after = run(ws.receive());
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().kind, WsErrorKind::NotOpen);

  // The same client object can connect again after a close, and the fake knows this connection as
  // number 2.
  ASSERT_TRUE(run(ws.connect(stream_url())).ok());
  ASSERT_TRUE(fake.wait_for_ws_connections(2));
  fake.drop_ws(2);
  auto lost = run(ws.receive());
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().kind, WsErrorKind::ConnectionLost) << lost.error().message;
  auto send = run(ws.send_text("x"));
  EXPECT_FALSE(send.ok());
}

// Checked from both ends: close() succeeds on the client and the fake sees its connection closed.
TEST_F(WebSocketClientTest, ClientCloseCompletesTheHandshake) {
  ASSERT_TRUE(run(ws.connect(stream_url())).ok());
  ASSERT_TRUE(fake.wait_for_ws_connections(1));
  auto closed = run(ws.close());
  ASSERT_TRUE(closed.ok()) << closed.error().message;
  EXPECT_FALSE(ws.is_open());
  EXPECT_TRUE(fake.wait_for_ws_closed(1));
}

TEST_F(WebSocketClientTest, ConnectFailuresHaveTheirKindAndNeverShowTheToken) {
  // Refuses only queries that contain "refuse", so the other cases do not depend on this hook.
  fake.set_ws_refusal([](const atb_test::RecordedRequest& r) -> std::optional<atb_test::FakeResponse> {
    if (r.query.find("refuse") == std::string::npos) return std::nullopt;
    return atb_test::FakeResponse::api_error(401, "unauthorized", "bad token");
  });
  const std::string port = std::to_string(fake.port());
  const std::string dead = std::to_string(atb_test::unused_port());
  struct Case {
    std::string url;
    WsErrorKind kind;
  };
  // Each URL fails at a different stage: the upgrade is refused with 401, nothing listens on the
  // port, TLS meets a plain-text server, and the last two are rejected as URLs, one for its http
  // scheme and one for not parsing.
  const Case cases[] = {
      {"ws://127.0.0.1:" + port + "/v1/ws?token=s3cr3t&refuse=1", WsErrorKind::Handshake},
      {"ws://127.0.0.1:" + dead + "/v1/ws?token=s3cr3t", WsErrorKind::Connect},
      {"wss://127.0.0.1:" + port + "/v1/ws?token=s3cr3t", WsErrorKind::Tls},
      {"http://127.0.0.1:" + port + "/v1/ws?token=s3cr3t", WsErrorKind::Url},
      {"not a url ?token=s3cr3t", WsErrorKind::Url},
  };
  for (const auto& c : cases) {
    // One client is reused for every case, so a failed connect must leave it closed and ready for
    // the next attempt.
    auto r = run(ws.connect(c.url));
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_EQ(r.error().kind, c.kind) << c.url << ": " << r.error().message;
    EXPECT_EQ(r.error().message.find("s3cr3t"), std::string::npos) << r.error().message;
    EXPECT_FALSE(ws.is_open());
  }
  EXPECT_EQ(fake.open_ws_count(), 0u);
}

TEST_F(WebSocketClientTest, OpenTimeoutLimitsAStalledHandshake) {
  // A listener that never answers the upgrade.
  asio::ip::tcp::acceptor silent(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  WebSocketClient limited(ioc.get_executor(),
                          atb::net::WsClientOptions{.ca_file = std::nullopt, .open_timeout = 300ms});
  asio::ip::tcp::socket peer(ioc);
  // The connection is accepted but nothing is ever written to it, so TCP connects and the upgrade
  // gets no reply. The accept shares ioc with the client and completes once the client connects,
  // so it does not keep run() waiting.
  silent.async_accept(peer, [](boost::system::error_code) {});
  auto started = std::chrono::steady_clock::now();
  auto r =
      run(limited.connect("ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/v1/ws"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, WsErrorKind::Timeout) << r.error().message;
  // The bound is far above the 300 ms limit, to leave room for a slow machine while still catching
  // a timeout that is not applied.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

}  // namespace
