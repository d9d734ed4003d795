// Both clients verify TLS peers: an unknown authority, or a certificate for
// another name, fails; the right authority and name succeed, with SNI sent.

#include <gtest/gtest.h>
#include <netdb.h>

#include "net/http_client.hpp"
#include "net/websocket_client.hpp"
#include "unit/net/net_test_support.hpp"
#include "unit/net/tls_test_server.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace std::chrono_literals;

// The certificate names "localhost"; a machine without that name (no
// /etc/hosts entry) cannot run these cases, and should say so.
bool localhost_resolves() {
  addrinfo hints{};
  // One socket type is enough; without it each address would be listed once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo("localhost", nullptr, &hints, &found) != 0) return false;
  ::freeaddrinfo(found);
  return true;
}

// The certificates are made once for the suite, while each test gets its own server, so names and
// counts start empty in every test. The server member dereferences pki, which works because
// SetUpTestSuite runs before the first fixture is constructed.
class TlsVerificationTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { pki = new atb_test::TestPki(atb_test::make_test_pki("DNS:localhost")); }
  static void TearDownTestSuite() { delete pki; }

  // The port is the same for every host, so the cases differ only in the name the client checks
  // and in whom it trusts.
  std::string at(const std::string& scheme, const std::string& host) const {
    return scheme + "://" + host + ":" + std::to_string(server.port()) + "/v1/ws";
  }

  static atb_test::TestPki* pki;
  atb_test::TlsTestServer server{*pki};
};

atb_test::TestPki* TlsVerificationTest::pki = nullptr;

TEST_F(TlsVerificationTest, HttpClientChecksChainAndHostName) {
  ASSERT_TRUE(localhost_resolves()) << "this machine does not resolve the name 'localhost' (no /etc/hosts?)";
  struct Case {
    bool trust_authority;
    std::string host;
    bool ok;
  };
  const Case cases[] = {
      {false, "localhost", false},  // chain not in the system store
      {true, "127.0.0.1", false},   // certificate names another host
      {true, "localhost", true},
  };
  for (const auto& c : cases) {
    atb::net::HttpClientOptions options;
    if (c.trust_authority) options.ca_file = pki->ca_file;
    auto client = atb::net::HttpClient::create(options);
    atb::net::HttpRequest r;
    r.url = at("https", c.host);
    r.timeout = 20s;
    auto out = atb::net::send_blocking(*client, r);
    // Stops the test on a mismatch, because the lines below read response() or error() according
    // to the expected outcome.
    ASSERT_EQ(out.ok(), c.ok) << c.host << " " << (out.ok() ? "" : out.error().message);
    if (c.ok) {
      EXPECT_EQ(out.response().body, "ok");
    } else {
      EXPECT_EQ(out.error().kind, atb::net::HttpErrorKind::Tls) << out.error().message;
    }
  }
  // Three connections are tried but one request arrives: the two refusing clients gave up before
  // sending any.
  EXPECT_EQ(server.served(), 1);
  // The successful case stands last in the table, so the last recorded name belongs to it.
  EXPECT_EQ(server.server_names().back(), "localhost");
}

TEST_F(TlsVerificationTest, WebSocketClientChecksChainAndHostName) {
  ASSERT_TRUE(localhost_resolves()) << "this machine does not resolve the name 'localhost' (no /etc/hosts?)";
  struct Case {
    bool trust_authority;
    std::string host;
    bool ok;
  };
  const Case cases[] = {
      {false, "localhost", false},
      {true, "127.0.0.1", false},
      {true, "localhost", true},
  };
  // One context serves all the cases, as run_coroutine restarts it before each run.
  boost::asio::io_context ioc;
  for (const auto& c : cases) {
    atb::net::WsClientOptions options;
    if (c.trust_authority) options.ca_file = pki->ca_file;
    atb::net::WebSocketClient ws(ioc.get_executor(), options);
    // The token is there for the failing cases, whose error text must not repeat it.
    auto r = atb_test::run_coroutine(ioc, ws.connect(at("wss", c.host) + "?token=s3cr3t"));
    ASSERT_EQ(r.ok(), c.ok) << c.host << " " << (r.ok() ? "" : r.error().message);
    if (c.ok) {
      // The server's session is still reading at this point, so it can answer the close and the
      // handshake completes.
      EXPECT_TRUE(atb_test::run_coroutine(ioc, ws.close()).ok());
    } else {
      EXPECT_EQ(r.error().kind, atb::net::WsErrorKind::Tls) << r.error().message;
      EXPECT_EQ(r.error().message.find("s3cr3t"), std::string::npos);
    }
  }
  // The upgrade request counts as served, so again just the one trusted connection is seen.
  EXPECT_EQ(server.served(), 1);
  EXPECT_EQ(server.server_names().back(), "localhost");
}

}  // namespace
