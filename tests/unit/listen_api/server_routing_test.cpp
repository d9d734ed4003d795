// The server and router over real sockets: key check before 404/405, HEAD,
// keep-alive and pipelining, body and head limits, 100-continue.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "broker/listen_api/extractors.hpp"
#include "support/api_harness.hpp"
#include "support/wire_client.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace atb::listen_api;
using atb_test::ApiHarness;
using atb_test::http_request;
using atb_test::WireConnection;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Reflects what the router and body reader handed over, so a test can tell from the JSON answer
// which path parameter was decoded and how many body bytes reached the handler. Only the body's
// size is returned, which keeps the answer small even for a 2 MiB upload.
boost::asio::awaitable<RouteOutcome> echo_route(ApiState, HttpRequest request) {
  nlohmann::json out = nlohmann::json::object();
  out["method"] = request.method;
  out["name"] = request.param("name");
  out["query"] = std::string(request.query());
  out["body_size"] = request.body.size();
  co_return HttpResponse::json(200, out.dump());
}

// An answer far larger than a socket's buffers: most of it is written after
// the first write, once the client reads.
std::string big_body() {
  std::string body;
  body.reserve(8u << 20);
  // The size is checked before each append, so the result is at least 8 MiB (8388608 bytes) and
  // runs over by less than one line.
  for (unsigned i = 0; body.size() < (8u << 20); ++i) body += "line " + std::to_string(i) + "\n";
  return body;
}

boost::asio::awaitable<RouteOutcome> big_route(ApiState, HttpRequest) {
  co_return HttpResponse::text(200, big_body());
}

// No route is added for HEAD, yet the cases below expect it in Allow wherever GET exists: the
// router derives it from GET.
void add_test_routes(ApiRouter& router) {
  router.add("GET", "/t/big", big_route);
  router.add("GET", "/t/{name}/echo", echo_route);
  router.add("PUT", "/t/{name}/echo", echo_route);
  router.add("POST", "/t/body", echo_route);
  // With reads_body off the handler still runs but sees an empty body, whatever the client sent.
  router.add("POST", "/t/drained", echo_route, RouteOptions{.reads_body = false});
  router.add("POST", "/t/public", echo_route, RouteOptions{.is_public = true});
}

// The default key has to equal the one in kKey, or the authorised cases would all get 401. A blank
// string can be passed to run the server without a key check.
ApiHarness::Options with_test_routes(std::optional<std::string> key = std::string("test-key")) {
  ApiHarness::Options o;
  o.api_key = std::move(key);
  o.extra_routes = add_test_routes;
  return o;
}

const Headers kKey = {{"X-API-Key", "test-key"}};

struct RoutingCase {
  std::string method;
  // Sent as written, still percent-encoded, while name holds the decoded form: "/t/b%20c/echo"
  // goes with "b c".
  std::string target;
  Headers headers;
  unsigned status;
  std::string allow;  // expected Allow header, empty: none
  std::string name;   // expected path parameter on 200
};

// Without a key, an unknown path and a wrong method on a protected path both give 401, so the
// answer doesn't reveal which routes exist. Public paths skip the check, hence 405 for POST
// /health with no key. The match is exact: "/health/" is not the public path and gives 401. A
// parameter fills exactly one non-empty segment, so "/t//echo" and "/t/a/b/echo" give 404. %C3%A9
// decodes to valid UTF-8, whereas %FF does not and gives 400.
TEST(ApiServerRouting, KeyCheckComesBeforeNotFoundAndMethodNotAllowed) {
  ApiHarness h(with_test_routes());
  const std::vector<RoutingCase> cases = {
      {"GET", "/health", {}, 200, "", ""},
      {"POST", "/health", {}, 405, "GET,HEAD", ""},
      {"POST", "/t/public", {}, 200, "", ""},
      {"GET", "/nope", {}, 401, "", ""},
      {"GET", "/nope", kKey, 404, "", ""},
      {"GET", "/t/a/echo", {}, 401, "", ""},
      {"DELETE", "/t/a/echo", {}, 401, "", ""},
      {"DELETE", "/t/a/echo", kKey, 405, "GET,HEAD,PUT", ""},
      {"GET", "/t/a/echo", kKey, 200, "", "a"},
      {"PUT", "/t/b%20c/echo", kKey, 200, "", "b c"},
      {"GET", "/t/h%C3%A9/echo?x=1", kKey, 200, "", "h\xC3\xA9"},
      {"GET", "/t/%FF/echo", kKey, 400, "", ""},
      {"GET", "/t/a/b/echo", kKey, 404, "", ""},
      {"GET", "/t//echo", kKey, 404, "", ""},
      {"GET", "/t/a/echo/", kKey, 404, "", ""},
      {"GET", "/health/", {}, 401, "", ""},
      {"GET", "/t/a/echoes", kKey, 404, "", ""},
      {"GET", "/ws", {}, 401, "", ""},
      {"GET", "/api/events/replay", kKey, 200, "", ""},
  };
  // All cases share one connection, so the test also requires that 400, 401, 404 and 405 answers
  // leave it open for the next request.
  WireConnection c(h.port());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    c.send(http_request(tc.method, tc.target, tc.headers));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    // A missing header reads as an empty string, so cases with an empty allow also check that no
    // methods are listed.
    EXPECT_EQ(r->header("Allow").value_or(""), tc.allow);
    if (tc.status == 404 || tc.status == 405) {
      EXPECT_EQ(r->body, "");
      EXPECT_FALSE(r->header("Content-Type"));
    }
    if (tc.status == 401) {
      // Compared as text rather than parsed JSON, which pins the order of the members as well as
      // their values.
      EXPECT_EQ(
          r->body,
          R"({"error":{"code":"unauthorized","message":"Missing or invalid API key","retryable":false,"statusCode":401}})");
    }
    if (tc.status == 200 && !tc.name.empty()) {
      EXPECT_EQ(nlohmann::json::parse(r->body)["name"], tc.name);
    }
    if (tc.target == "/t/%FF/echo") {
      EXPECT_TRUE(r->body.starts_with("Invalid URL: ")) << r->body;
    }
  }
}

TEST(ApiServerRouting, WithoutKeyEveryPathPassesAndUnknownPathsAre404) {
  // A key made only of spaces counts as no key, so the requests below pass without an X-API-Key
  // header.
  ApiHarness h(with_test_routes(std::string("   ")));
  WireConnection c(h.port());
  c.send(http_request("GET", "/t/a/echo"));
  EXPECT_EQ(c.read_response()->status, 200u);
  c.send(http_request("GET", "/nope"));
  EXPECT_EQ(c.read_response()->status, 404u);
}

TEST(ApiServerRouting, HeadAnswersLikeGetWithoutBody) {
  ApiHarness h(with_test_routes());
  WireConnection c(h.port());
  c.send(http_request("GET", "/health"));
  auto get = c.read_response();
  ASSERT_TRUE(get);
  c.send(http_request("HEAD", "/health"));
  // The flag is passed for HEAD answers only: their Content-Length announces bytes that never
  // follow, so the reader must not wait for them.
  auto head = c.read_response(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200u);
  EXPECT_EQ(head->header("Content-Length"), std::to_string(get->body.size()));
  EXPECT_EQ(head->header("Content-Type"), get->header("Content-Type"));
  EXPECT_EQ(head->body, "");
  // Nothing of a body followed: the next answer on the connection is whole.
  c.send(http_request("GET", "/t/x/echo", kKey));
  auto next = c.read_response();
  ASSERT_TRUE(next);
  EXPECT_EQ(nlohmann::json::parse(next->body)["name"], "x");
  // HEAD on a route that has no GET is refused like any other method.
  c.send(http_request("HEAD", "/t/public"));
  EXPECT_EQ(c.read_response(true)->status, 405u);
}

TEST(ApiServerRouting, PipelinedRequestsAreAnsweredInOrder) {
  ApiHarness h(with_test_routes());
  WireConnection c(h.port());
  // All three requests leave in one send. The POST sits in the middle so that the server must
  // consume exactly its 3 body bytes; one more or less and the third request line would be
  // misread.
  c.send(http_request("GET", "/t/one/echo", kKey) + http_request("POST", "/t/body", kKey, "abc") +
         http_request("GET", "/t/three/echo", kKey));
  auto a = c.read_response();
  auto b = c.read_response();
  auto d = c.read_response();
  ASSERT_TRUE(a && b && d);
  EXPECT_EQ(nlohmann::json::parse(a->body)["name"], "one");
  EXPECT_EQ(nlohmann::json::parse(b->body)["body_size"], 3);
  EXPECT_EQ(nlohmann::json::parse(d->body)["name"], "three");
}

TEST(ApiServerRouting, AnswersLargerThanTheSocketTakesArriveWholeAndInOrder) {
  ApiHarness h(with_test_routes());
  WireConnection c(h.port());
  // Two answers asked for at once, read only once the server has filled what
  // the sockets hold.
  c.send(http_request("GET", "/t/big", kKey) + http_request("GET", "/t/alice/echo", kKey));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto big = c.read_response();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 200u);
  // A plain comparison inside EXPECT_TRUE keeps a failure from printing two texts of 8 MiB; the
  // size is reported instead.
  EXPECT_TRUE(big->body == big_body()) << "a body of " << big->body.size() << " bytes";
  auto next = c.read_response();
  ASSERT_TRUE(next);
  EXPECT_EQ(nlohmann::json::parse(next->body)["name"], "alice");
}

// The limit is inclusive: 2097152 bytes are accepted and 2097153 give 413. Each block opens its
// own connection because the refusal ends the one it happens on.
TEST(ApiServerRouting, BodyLimitIsTwoMebibytes) {
  ApiHarness h(with_test_routes());
  {
    WireConnection c(h.port());
    c.send(http_request("POST", "/t/body", kKey, std::string(2 * 1024 * 1024, 'a')));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200u) << r->body;
    EXPECT_EQ(nlohmann::json::parse(r->body)["body_size"], 2 * 1024 * 1024);
  }
  {
    WireConnection c(h.port());
    c.send(http_request("POST", "/t/body", kKey, std::string(2 * 1024 * 1024 + 1, 'a')));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413u);
    EXPECT_TRUE(r->body.starts_with("Failed to buffer the request body")) << r->body;
    EXPECT_TRUE(c.wait_closed());
  }
  {
    // A route that reads no body drains any size and keeps the connection.
    WireConnection c(h.port());
    // 3 MiB is above the limit that applies to /t/body, so the 200 shows that the limit is not
    // enforced here.
    c.send(http_request("POST", "/t/drained", kKey, std::string(3 * 1024 * 1024, 'a')));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(nlohmann::json::parse(r->body)["body_size"], 0);
    // This answer can only be right if the whole previous body was taken off the connection first.
    c.send(http_request("GET", "/t/again/echo", kKey));
    EXPECT_EQ(c.read_response()->status, 200u);
  }
}

TEST(ApiServerRouting, ChunkedBodyIsRead) {
  ApiHarness h(with_test_routes());
  WireConnection c(h.port());
  // The chunks are written by hand after the head: 3 bytes, 2 bytes, then the zero-size chunk that
  // ends the body. The handler must see 5, the data without the chunk framing.
  c.send(http_request("POST", "/t/body", {{"X-API-Key", "test-key"}, {"Transfer-Encoding", "chunked"}}, "",
                      false) +
         "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(nlohmann::json::parse(r->body)["body_size"], 5);
}

TEST(ApiServerRouting, ExpectContinueGetsInterimAnswerBeforeBody) {
  ApiHarness h(with_test_routes());
  WireConnection c(h.port());
  std::string head =
      "POST /t/body HTTP/1.1\r\nHost: x\r\nX-API-Key: test-key\r\nContent-Length: 4\r\n"
      "Expect: 100-continue\r\n\r\n";
  // Only the head goes out. The 4 body bytes are held back until the 100 arrives, so a server that
  // waited for them first would never get that far.
  c.send(head);
  auto interim = c.read_response();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100u);
  c.send("wxyz");
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(nlohmann::json::parse(r->body)["body_size"], 4);

  // Refused before the body: no interim answer, the final one at once.
  WireConnection refused(h.port());
  // The key header is left out, so the check fails on the head alone and the first answer read
  // must already be the 401.
  refused.send("POST /t/body HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  auto denied = refused.read_response();
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 401u);
}

TEST(ApiServerRouting, OversizedHeadGets431AndMalformedHead400) {
  ApiHarness h(with_test_routes());
  {
    WireConnection c(h.port());
    // The header value alone is 71680 bytes. The path is public, so the key check plays no part in
    // the result.
    c.send("GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n");
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431u);
    EXPECT_TRUE(c.wait_closed());
  }
  {
    WireConnection c(h.port());
    c.send("NOT HTTP AT ALL\r\n\r\n");
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400u);
    // After a head that can't be parsed there is no telling where a next request would begin, so
    // the connection has to end.
    EXPECT_TRUE(c.wait_closed());
  }
}

TEST(ApiServerRouting, ConnectionCloseAndHttp10EndTheConnection) {
  ApiHarness h(with_test_routes());
  WireConnection c(h.port());
  c.send(http_request("GET", "/health", {{"Connection", "close"}}));
  EXPECT_EQ(c.read_response()->status, 200u);
  EXPECT_TRUE(c.wait_closed());
  WireConnection old(h.port());
  // HTTP/1.0 closes by default unless the client asks for keep-alive, and it doesn't require a
  // Host header.
  old.send("GET /health HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.read_response()->status, 200u);
  EXPECT_TRUE(old.wait_closed());
}

}  // namespace
