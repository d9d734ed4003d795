// A broker that ends tells its /ws clients so with a Close frame 1001
// (going away, RFC 6455) before their connections end, whichever way it is
// stopped; a browser then sees an orderly close, not a dropped connection.
#include <gtest/gtest.h>

#include <signal.h>

#include "e2e/listen_api/api_broker.hpp"
#include "fakes/ws_test_client.hpp"

namespace atb_test {
namespace {

using Kind = WsTestClient::Received::Kind;

TEST(DashboardClose, ClientsGetAGoingAwayCloseAtShutdown) {
  for (const std::string how : {"shutdown request", "SIGTERM"}) {
    SCOPED_TRACE(how);
    ApiBroker broker;
    ASSERT_TRUE(broker.started()) << broker.process().stderr_text();
    std::vector<std::unique_ptr<WsTestClient>> clients;
    for (int i = 0; i < 2; ++i) {
      auto [client, refused] =
          WsTestClient::connect(static_cast<std::uint16_t>(broker.port()), "/ws", {{"X-API-Key", kApiKey}});
      ASSERT_TRUE(client) << refused.status;
      clients.push_back(std::move(client));
    }
    // Both are served: each has had its first Ping.
    for (auto& c : clients) {
      std::optional<WsTestClient::Received> got;
      do got = c->next(); while (got && got->kind != Kind::Ping);
      ASSERT_TRUE(got) << broker.process().stderr_text();
    }
    if (how == "SIGTERM")
      broker.process().signal(SIGTERM);
    else
      ASSERT_EQ(broker.call("POST", "/api/shutdown").status, 200);
    for (auto& c : clients) {
      std::optional<WsTestClient::Received> got;
      do got = c->next(std::chrono::seconds(30)); while (got && got->kind != Kind::Close);
      ASSERT_TRUE(got) << broker.process().stderr_text();
      EXPECT_EQ(got->data, "1001") << broker.process().stderr_text();
    }
    EXPECT_EQ(broker.process().wait_exit(), 0) << broker.process().stderr_text();
  }
}

}  // namespace
}  // namespace atb_test
