/*
 * Drives an HttpClient over real loopback connections to a scripted fake server and compares two
 * views of each exchange: the outcome the caller gets and the requests the server recorded. Most
 * tests script answers for a method and path first, then send through send_blocking and check ok()
 * before they read response() or error(). The tests of overlap and cancellation use the callback
 * form of send, and one uses the coroutine form async_send. The fixture builds a new server and
 * client for each test, so connection and request counts start from nothing.
 */
#include "net/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <future>
#include <optional>

#include "fakes/fake_vossmere.hpp"
#include "net/http_client_asio.hpp"
#include "unit/net/net_test_support.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using atb::net::HttpClient;
using atb::net::HttpErrorKind;
using atb::net::HttpRequest;
using atb_test::FakeResponse;
using testing::ElementsAre;
using namespace std::chrono_literals;
namespace asio = boost::asio;

class HttpClientTest : public testing::Test {
 protected:
  // Builds a request to the fixture's own server, so a test that talks to another server has to
  // replace the url. The 20s timeout only bounds a stuck test; tests about timing set a shorter
  // one.
  HttpRequest request(std::string method, std::string path) {
    HttpRequest r;
    r.method = std::move(method);
    r.url = fake.base_url() + path;
    r.timeout = 20s;
    return r;
  }

  // Declared before the client so that it is destroyed after it: members go in reverse order, and
  // the fixture lets go of the client while the server still stands.
  atb_test::FakeVossmere fake;
  std::shared_ptr<HttpClient> client = HttpClient::create();
};

TEST_F(HttpClientTest, SendsExactlyTheGivenHeadersInOrderWithTheBody) {
  fake.script("POST", "/v1/agents", {FakeResponse::ok_data("{}")});
  auto r = request("POST", "/v1/agents");
  r.headers = {{"Authorization", "Bearer k"},          {"X-SDK-Version", "2.0.0"},
               {"X-Vossmere-Origin-Surface", "sdk"},   {"X-Vossmere-Origin-Client", "client"},
               {"X-Vossmere-Origin-Version", "2.0.0"}, {"Content-Type", "application/json"}};
  r.body = R"({"name":"a"})";
  auto out = atb::net::send_blocking(*client, r);
  // The streamed message is evaluated only when the assertion fails, which is just when error()
  // has something to give.
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(out.response().status, 200);
  // The fake wraps the scripted data in an envelope, so "{}" comes back as the value of "data".
  EXPECT_EQ(out.response().body, R"({"ok":true,"data":{}})");
  EXPECT_EQ(out.response().header("content-type"), "application/json");

  auto got = fake.requests_to("POST", "/v1/agents");
  ASSERT_EQ(got.size(), 1u);
  // ElementsAre wants the exact list in order, so one extra header, such as the Accept libcurl
  // sends by default, fails the test. Host and Content-Length are the two the caller did not give.
  EXPECT_THAT(
      got[0].header_names(),
      ElementsAre("Host", "Authorization", "X-SDK-Version", "X-Vossmere-Origin-Surface",
                  "X-Vossmere-Origin-Client", "X-Vossmere-Origin-Version", "Content-Type", "Content-Length"));
  EXPECT_EQ(got[0].header("Authorization"), "Bearer k");
  EXPECT_EQ(got[0].body, R"({"name":"a"})");
}

TEST_F(HttpClientTest, AddsNoHeadersOfItsOwnForBodilessLargeAndDuplicateCases) {
  // Without a body: no Content-Type, no Content-Length, whatever the method.
  auto get = request("GET", "/v1/agents/x");
  // Names that differ only in case must both go out, neither merged nor replaced. The empty value
  // matters because libcurl reads a plain "Name:" entry as an order to leave that header out.
  get.headers = {{"X-A", "1"}, {"x-a", "2"}, {"X-Empty", ""}};
  ASSERT_TRUE(atb::net::send_blocking(*client, get).ok());
  auto post = request("POST", "/v1/channels/c/join");
  ASSERT_TRUE(atb::net::send_blocking(*client, post).ok());
  // A large body: no "Expect: 100-continue", and a body without Content-Type gets none.
  auto put = request("PUT", "/v1/workspace/stream");
  // This is 2,097,152 bytes, large enough for libcurl to ask for "Expect: 100-continue" if left to
  // its defaults.
  put.body = std::string(2 * 1024 * 1024, 'x');
  ASSERT_TRUE(atb::net::send_blocking(*client, put).ok());

  auto all = fake.requests();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_THAT(all[0].header_names(), ElementsAre("Host", "X-A", "x-a", "X-Empty"));
  EXPECT_EQ(all[0].header("X-Empty"), "");
  EXPECT_EQ(all[1].method, "POST");
  EXPECT_THAT(all[1].header_names(), ElementsAre("Host"));
  EXPECT_EQ(all[2].method, "PUT");
  // By default libcurl labels a posted body as form data, so the missing Content-Type has to be
  // arranged by the client.
  EXPECT_THAT(all[2].header_names(), ElementsAre("Host", "Content-Length"));
  EXPECT_EQ(all[2].body.size(), put.body->size());
}

TEST_F(HttpClientTest, ReturnsEveryStatusWithBodyIncluding204AndNonJson) {
  // The answers are used up in order, one for each pass of the loop below.
  fake.script("GET", "/v1/x",
              {FakeResponse::api_error(503, "busy", "later"), FakeResponse::no_content(),
               FakeResponse::text(404, "<html>nope</html>"), FakeResponse::ok_data("[1]", 599)});
  std::vector<std::pair<int, std::string>> seen;
  for (int i = 0; i < 4; ++i) {
    auto out = atb::net::send_blocking(*client, request("GET", "/v1/x"));
    // ok() means that an HTTP answer arrived, not that its status is a success: 503 and 404 pass
    // here too.
    ASSERT_TRUE(out.ok()) << out.error().message;
    seen.emplace_back(out.response().status, out.response().body);
  }
  EXPECT_THAT(
      seen,
      ElementsAre(std::pair(503, std::string(R"({"ok":false,"error":{"code":"busy","message":"later"}})")),
                  std::pair(204, std::string()), std::pair(404, std::string("<html>nope</html>")),
                  std::pair(599, std::string(R"({"ok":true,"data":[1]})"))));
}

TEST_F(HttpClientTest, ReusesOneConnectionForSequentialRequests) {
  fake.script("GET", "/v1/x", {FakeResponse::ok_data("1")});
  // Each send returns before the next begins, so the connection is idle again when it is wanted;
  // overlapping sends could not share it this way.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(atb::net::send_blocking(*client, request("GET", "/v1/x")).ok());
  auto all = fake.requests();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].connection, all[2].connection);
  EXPECT_EQ(fake.connections_accepted(), 1u);
}

// A reused connection that dies after the request went out must not make the
// request reach the server twice, unless the method may run twice: such a
// request goes out on a connection of its own, or, asking to reuse one, on
// the kept one with a body libcurl cannot send again.
TEST_F(HttpClientTest, RequestsThatMayNotRunTwiceReachTheServerOnce) {
  for (bool reuse : {false, true}) {
    for (const char* method : {"POST", "PUT", "DELETE", "PATCH"}) {
      SCOPED_TRACE(std::string(method) + (reuse ? " on the kept connection" : " on its own"));
      // A server and client for each of the eight rounds keep the scripts, kept connections and
      // counts of one round out of the next.
      atb_test::FakeVossmere server;
      server.script("GET", "/v1/warm", {FakeResponse::ok_data("1")});
      // The second answer is bait: a client that sent the request again would receive it and
      // report success, and the ASSERT_FALSE below would catch that.
      server.script(method, "/v1/drop", {FakeResponse::dropped(), FakeResponse::ok_data("2")});
      auto c = HttpClient::create();
      // Leaves one idle connection behind, without which the reuse rounds would have nothing to
      // reuse. The url is replaced because request() points at the fixture's server.
      auto warm = request("GET", "/v1/warm");
      warm.url = server.base_url() + "/v1/warm";
      ASSERT_TRUE(atb::net::send_blocking(*c, warm).ok());
      auto r = request(method, "/v1/drop");
      r.url = server.base_url() + "/v1/drop";
      r.body = R"({"text":"once"})";
      r.reuse_connection = reuse;
      auto out = atb::net::send_blocking(*c, r);
      ASSERT_FALSE(out.ok()) << out.response().body;
      EXPECT_EQ(out.error().kind, HttpErrorKind::Other) << out.error().message;
      auto dropped = server.requests_to(method, "/v1/drop");
      ASSERT_EQ(dropped.size(), 1u);
      EXPECT_EQ(dropped[0].body, R"({"text":"once"})");
      // With reuse set, both requests must carry the same connection number; without it, the
      // numbers must differ.
      EXPECT_EQ(dropped[0].connection == server.requests_to("GET", "/v1/warm")[0].connection, reuse);
      // What follows gets a connection.
      ASSERT_TRUE(atb::net::send_blocking(*c, warm).ok());
    }
  }
}

// Requests that ask to reuse a connection share one, their bodies whole;
// a success taken at its headers keeps it when no body follows them.
TEST_F(HttpClientTest, RequestsWithABodyShareAKeptConnectionWhenTheyAsk) {
  fake.script("POST", "/v1/prompt", {FakeResponse::no_content()});
  for (int i = 0; i < 3; ++i) {
    auto r = request("POST", "/v1/prompt");
    // The bodies are 100000, 100001 and 100002 bytes of 'a', 'b' and 'c', so bytes left over from
    // an earlier request would show up as a wrong letter or length.
    r.body = std::string(100000 + i, 'a' + static_cast<char>(i));
    r.reuse_connection = true;
    r.stop_at_success_headers = true;
    auto out = atb::net::send_blocking(*client, r);
    ASSERT_TRUE(out.ok()) << out.error().message;
    EXPECT_EQ(out.response().status, 204);
  }
  auto all = fake.requests_to("POST", "/v1/prompt");
  ASSERT_EQ(all.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(all[i].body, std::string(100000 + i, 'a' + static_cast<char>(i)));
  EXPECT_EQ(fake.connections_accepted(), 1u);
}

TEST_F(HttpClientTest, RunsManyRequestsAtOnce) {
  // The 50ms delay keeps the requests open together, and echoing the number from the path lets
  // each answer be matched to its request.
  fake.route("GET", "/v1/echo/{n}", [](const atb_test::RecordedRequest& r) {
    return FakeResponse::json(200, r.params.at("n")).after(50ms);
  });
  constexpr int kCount = 24;
  // Sized once and never resized, because the callbacks hold a reference to the vector and fill
  // their own slot by index.
  std::vector<std::promise<atb::net::HttpOutcome>> promises(kCount);
  for (int i = 0; i < kCount; ++i)
    client->send(request("GET", "/v1/echo/" + std::to_string(i)),
                 [&promises, i](atb::net::HttpOutcome o) { promises[i].set_value(std::move(o)); });
  // Collects in index order whatever order the answers came in; an answer given to the wrong
  // callback would show as a wrong number.
  for (int i = 0; i < kCount; ++i) {
    auto out = promises[i].get_future().get();
    ASSERT_TRUE(out.ok()) << out.error().message;
    EXPECT_EQ(out.response().body, std::to_string(i));
  }
  // Read straight after the last callback, so a request has to leave the pending count before its
  // callback runs.
  EXPECT_EQ(client->pending(), 0u);
}

TEST_F(HttpClientTest, TransportFailuresHaveTheirKind) {
  // The 5s answer, the 300ms timeout and the 4s bound below belong together: finishing under 4s
  // shows that the client gave up by itself and did not wait for the server.
  fake.script("GET", "/v1/slow", {FakeResponse::ok_data("1").after(5s)});
  fake.script("GET", "/v1/drop", {FakeResponse::dropped()});

  auto slow = request("GET", "/v1/slow");
  slow.timeout = 300ms;
  auto started = std::chrono::steady_clock::now();
  auto timed_out = atb::net::send_blocking(*client, slow);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().kind, HttpErrorKind::Timeout) << timed_out.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);

  HttpRequest refused;
  // Nothing listens on this port, so the failure comes while connecting, before a request can be
  // sent.
  refused.url = "http://127.0.0.1:" + std::to_string(atb_test::unused_port()) + "/v1/x";
  auto r = atb::net::send_blocking(*client, refused);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, HttpErrorKind::Connect) << r.error().message;
  EXPECT_FALSE(r.error().message.empty());

  // Here the connection was made but ended without an answer, which is neither Connect nor
  // Timeout.
  auto dropped = atb::net::send_blocking(*client, request("GET", "/v1/drop"));
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error().kind, HttpErrorKind::Other) << dropped.error().message;

  // TLS is attempted and fails against a plain-text peer.
  HttpRequest tls;
  tls.url = "https://127.0.0.1:" + std::to_string(fake.port()) + "/v1/x";
  tls.timeout = 10s;
  auto t = atb::net::send_blocking(*client, tls);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().kind, HttpErrorKind::Tls) << t.error().message;
}

TEST_F(HttpClientTest, RefusesUnusableRequestsWithoutSendingAnything) {
  struct Case {
    std::string method, url;
    atb::net::HttpHeader header;
  };
  const std::string base = fake.base_url();
  // Each row spoils one thing: a header value with a line break or a NUL, a header name or method
  // with a space, or a url that is empty, relative, of another scheme or without a host. The NUL
  // value is built with its length, 3, since a plain literal would stop at "a" and be acceptable.
  const Case cases[] = {
      {"GET", base + "/v1/x", {"X-Bad", "a\r\nInjected: 1"}},
      {"GET", base + "/v1/x", {"Bad Name", "v"}},
      {"GET", base + "/v1/x", {"X-Nul", std::string("a\0b", 3)}},
      {"GE T", base + "/v1/x", {"X-Ok", "v"}},
      {"GET", "", {"X-Ok", "v"}},
      {"GET", "/v1/agents", {"X-Ok", "v"}},
      {"GET", "ftp://127.0.0.1:" + std::to_string(fake.port()) + "/x", {"X-Ok", "v"}},
      {"GET", "http://", {"X-Ok", "v"}},
  };
  for (const auto& c : cases) {
    HttpRequest r;
    r.method = c.method;
    r.url = c.url;
    r.headers = {c.header};
    auto out = atb::net::send_blocking(*client, r);
    ASSERT_FALSE(out.ok()) << c.url << " " << c.header.name;
    EXPECT_EQ(out.error().kind, HttpErrorKind::InvalidRequest) << c.url << ": " << out.error().message;
  }
  // An empty record shows that the refusal came before sending, not from an answer of the server.
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(HttpClientTest, CancelAbandonsAPendingRequest) {
  // The answer takes 10s and the wait below ends at 5s, so a result in time can only come from the
  // cancel.
  fake.script("GET", "/v1/slow", {FakeResponse::ok_data("1").after(10s)});
  std::promise<atb::net::HttpOutcome> done;
  auto id = client->send(request("GET", "/v1/slow"),
                         [&done](atb::net::HttpOutcome o) { done.set_value(std::move(o)); });
  // Makes sure that the request is already at the server, so the cancel meets a running transfer
  // and not one yet to start.
  ASSERT_TRUE(fake.wait_for_requests(1));
  client->cancel(id);
  auto future = done.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  auto out = future.get();
  ASSERT_FALSE(out.ok());
  // Cancelling does not silence the callback; it still runs, with this kind.
  EXPECT_EQ(out.error().kind, HttpErrorKind::Cancelled);
}

// The runtime's shutdown closes every client: what was in flight has
// completed by the time `close_all` returns, and later sends fail at once.
TEST_F(HttpClientTest, CloseAllEndsEveryTransferBeforeItReturns) {
  fake.script("GET", "/v1/slow", {FakeResponse::ok_data("1").after(10s)});
  // A second client shows that close_all reaches more than the one it might be tried on.
  auto other = HttpClient::create();
  // Plain slots without a lock are enough, because they are read only after close_all has
  // returned, when both callbacks must have run.
  std::vector<std::optional<atb::net::HttpOutcome>> outcomes(2);
  client->send(request("GET", "/v1/slow"), [&](atb::net::HttpOutcome o) { outcomes[0] = std::move(o); });
  other->send(request("GET", "/v1/slow"), [&](atb::net::HttpOutcome o) { outcomes[1] = std::move(o); });
  ASSERT_TRUE(fake.wait_for_requests(2));
  HttpClient::close_all();
  for (auto& o : outcomes) {
    ASSERT_TRUE(o.has_value());
    ASSERT_FALSE(o->ok());
    EXPECT_EQ(o->error().message, "HTTP client closed");
  }
  EXPECT_EQ(client->pending(), 0u);
  auto later = atb::net::send_blocking(*client, request("GET", "/v1/slow"));
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().kind, HttpErrorKind::Cancelled);
  // Still the two from before: the later send failed without reaching the server.
  EXPECT_EQ(fake.requests().size(), 2u);
}

// Takes its arguments by value, so the coroutine frame owns them across each suspension. The
// result is the first answer's body, or its error message, and whether the timer won the race.
asio::awaitable<std::pair<std::string, bool>> send_then_race(std::shared_ptr<HttpClient> c, HttpRequest a,
                                                             HttpRequest b) {
  using namespace asio::experimental::awaitable_operators;
  auto first = co_await atb::net::async_send(c, a, asio::use_awaitable);
  std::string text = first.ok() ? first.response().body : first.error().message;
  asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
  // The operator finishes with the first side to succeed and cancels the other. The variant's
  // index is 0 for the send and 1 for the timer, and 100ms against a 10s answer makes that 1.
  auto race =
      co_await (atb::net::async_send(c, b, asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
  co_return std::pair(text, race.index() == 1);
}

TEST_F(HttpClientTest, AwaitableSendAndCancellationByARace) {
  fake.script("GET", "/v1/x", {FakeResponse::ok_data("\"v\"")});
  fake.script("GET", "/v1/slow", {FakeResponse::ok_data("1").after(10s)});
  asio::io_context ioc;
  auto r1 = request("GET", "/v1/x");
  auto r2 = request("GET", "/v1/slow");
  auto [body, raced] = atb_test::run_coroutine(ioc, send_then_race(client, r1, r2));
  EXPECT_EQ(body, R"({"ok":true,"data":"v"})");
  EXPECT_TRUE(raced);
  // The losing transfer was abandoned, not left running.
  for (int i = 0; i < 100 && client->pending() != 0; ++i) std::this_thread::sleep_for(20ms);
  // The loop above polls for about 2s, since the transfer may end a little after the race does.
  // That is well short of the 10s answer, so reaching zero means it was cancelled and not
  // completed.
  EXPECT_EQ(client->pending(), 0u);
}

}  // namespace
