// The local client against the fake server (the rules it shares with the
// libcurl clients) and against a server of canned bytes (the framings of an
// answer it reads itself).
#include "net/local_http_client.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <mutex>
#include <thread>

#include "fakes/fake_vossmere.hpp"
#include "unit/net/net_test_support.hpp"

namespace {

using atb::net::HttpErrorKind;
using atb::net::HttpRequest;
using atb::net::LocalHttpClient;
using atb_test::FakeResponse;
using testing::ElementsAre;
using namespace std::chrono_literals;

// Takes the base address as an argument because these tests talk to two kinds of server. The 20s
// timeout bounds a stuck exchange and is shortened where timing is the subject.
HttpRequest request(const std::string& base, std::string method, std::string path) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = base + path;
  r.timeout = 20s;
  return r;
}

// Answers each request it reads (head and Content-Length body) with the next
// canned answer, then closes the connection when the answer says so (a
// trailing "\x00close"); records every request as received.
class CannedServer {
 public:
  // Leaves the port at zero so that the system picks a free one, then reads it back with
  // getsockname. The socket is listening before the constructor returns, so a client can connect
  // at once. The thread starts in the body, when the mutex and counters declared after it already
  // exist.
  explicit CannedServer(std::vector<std::string> answers) : answers_(std::move(answers)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the listening socket down wakes the accept in serve(), which then returns and lets
  // join() finish; closing alone would not wake it. A thread waiting in recv for a further request
  // ends only when the client closes its side, so a client that may keep a connection should be
  // destroyed before the server.
  ~CannedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy made under the lock, as the server thread may be appending at that moment.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int connections() const {
    std::lock_guard lock(mu_);
    return connections_;
  }
  // Waits until the server has closed its first connection and the client's
  // end of it has taken the close (its socket is in CLOSE_WAIT).
  bool client_has_first_close() const {
    std::uint16_t client_port = 0;
    {
      // The port is stored at the first accept, under this same mutex, so it is set by the time a
      // close has been counted.
      std::unique_lock lock(mu_);
      if (!closed_cv_.wait_for(lock, 10s, [&] { return closed_ >= 1; })) return false;
      client_port = first_peer_port_;
    }
    char wanted[8];
    // The kernel's table shows a port as four upper-case hex digits after the address, so port
    // 40000 is looked for as "9C40".
    std::snprintf(wanted, sizeof wanted, "%04X", client_port);
    // Polls for about 10s, because the server's close may take a moment to arrive at the client's
    // socket.
    for (int i = 0; i < 1000; ++i) {
      std::ifstream tcp("/proc/net/tcp");
      std::string line;
      while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // Matching the local column picks the client's end, as the server's end has this port in
        // the remote column. State "08" is CLOSE_WAIT: the other side has closed and this one has
        // not yet. The table's title row matches neither test.
        if (local.size() > 5 && local.substr(local.size() - 4) == wanted && state == "08") return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  // Handles one connection at a time: it stays with a connection until that closes or the answers
  // run out, and only then accepts another. A client that opens a second connection while holding
  // the first therefore waits for its answer.
  void serve() {
    // Kept outside the accept loop, so the answers continue from one connection to the next.
    std::size_t next = 0;
    for (;;) {
      sockaddr_in peer{};
      socklen_t peer_len = sizeof peer;
      int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
      // The way out of the thread, taken when the destructor has shut the listening socket down.
      if (c < 0) return;
      {
        std::lock_guard lock(mu_);
        // The peer's port seen here is the client's local port, which client_has_first_close()
        // looks up later.
        if (++connections_ == 1) first_peer_port_ = ntohs(peer.sin_port);
      }
      // Lives as long as the connection, since one read may bring the end of one request and the
      // start of the next.
      std::string in;
      bool open = true;
      while (open && next < answers_.size()) {
        std::size_t head_end;
        // Reads until the blank line that ends the head; a read may return only part of it.
        while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
          char buf[4096];
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) {
            open = false;
            break;
          }
          in.append(buf, static_cast<std::size_t>(n));
        }
        if (!open) break;
        std::size_t length = 0;
        auto at = in.find("Content-Length: ");
        // The 16 is the length of "Content-Length: ". The position is compared with the end of the
        // head so that the same words inside a body are not taken for the header. Without the
        // header the length stays 0.
        if (at != std::string::npos && at < head_end) length = std::stoul(in.substr(at + 16));
        // The 4 covers the blank line's "\r\n\r\n", which find() leaves out of head_end.
        while (in.size() < head_end + 4 + length) {
          char buf[4096];
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          in.append(buf, static_cast<std::size_t>(n));
        }
        {
          std::lock_guard lock(mu_);
          requests_.push_back(in.substr(0, head_end + 4 + length));
        }
        // Removes just this request and keeps what has already arrived of the next.
        in.erase(0, head_end + 4 + length);
        std::string answer = answers_[next++];
        // The mark is built with its length, 6, because it begins with a NUL: as a plain literal
        // it would be an empty string, which ends every answer.
        const bool close_after = answer.ends_with(std::string("\0close", 6));
        // The mark is an instruction to this server and must not go out with the answer.
        if (close_after) answer.resize(answer.size() - 6);
        ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        if (close_after) open = false;
      }
      ::close(c);
      {
        std::lock_guard lock(mu_);
        // Counted after the close call, so a waiter that sees the count knows the close has been
        // made.
        ++closed_;
      }
      closed_cv_.notify_all();
    }
  }

  std::vector<std::string> answers_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  // Guards the recorded requests, the two counters and the first peer's port, which the server
  // thread writes and the test reads. It is mutable so that the const accessors can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  int connections_ = 0;
  int closed_ = 0;
  std::uint16_t first_peer_port_ = 0;
  mutable std::condition_variable closed_cv_;
};

// Appended to an answer to have the server close after it. The length is given because the text
// starts with a NUL.
const std::string kClose("\0close", 6);

TEST(LocalHttpClient, ServesPlainHttpToThisMachineWithoutAProxy) {
  struct Case {
    const char* url;
    bool served;
  };
  const Case cases[] = {
      {"http://127.0.0.1:4096/session/s/prompt_async", true},
      {"HTTP://localhost:4096/session/s", true},
      {"http://LocalHost/session/s", true},
      {"http://[::1]:8080/base/session/a%20b?x=1", true},
      {"http://127.0.0.1:4096", true},
      {"https://127.0.0.1:4096/session/s", false},
      {"http://example.com:4096/session/s", false},
      {"http://10.0.0.2:4096/session/s", false},
      {"http://127.0.0.2:4096/session/s", false},
      {"http://user:pw@127.0.0.1:4096/session/s", false},
      {"http://127.0.0.1:/session/s", false},
      {"http://127.0.0.1:70000/session/s", false},
      {"http://127.0.0.1:4096/a b", false},
      {"http://127.0.0.1:4096/a#frag", false},
      {"http://127.0.0.1:4096/\xc3\xa9", false},
      {"ftp://127.0.0.1:4096/x", false},
      {"http://", false},
      {"", false},
  };
  // The rows that expect true need an environment without a proxy set, as the loop below shows.
  for (const auto& c : cases) EXPECT_EQ(LocalHttpClient::serves(c.url), c.served) << c.url;

  // libcurl sends through a proxy named in any of these; such a URL is left to it.
  for (const char* proxy : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
    ::setenv(proxy, "http://127.0.0.1:3128", 1);
    // The variable changes between calls, so serves() has to read the environment each time and
    // not remember an earlier value.
    EXPECT_FALSE(LocalHttpClient::serves("http://127.0.0.1:4096/x")) << proxy;
    ::setenv(proxy, "", 1);
    // A variable that is set but empty counts as no proxy. It is then removed, so each name is
    // tested alone.
    EXPECT_TRUE(LocalHttpClient::serves("http://127.0.0.1:4096/x")) << proxy;
    ::unsetenv(proxy);
  }
}

TEST(LocalHttpClient, SendsExactlyTheGivenHeadersInOrderWithTheBody) {
  atb_test::FakeVossmere fake;
  fake.script("POST", "/v1/agents", {FakeResponse::ok_data("{}")});
  fake.script("GET", "/v1/x", {FakeResponse::no_content()});
  LocalHttpClient client;
  auto r = request(fake.base_url(), "POST", "/v1/agents");
  r.headers = {{"Authorization", "Bearer k"}, {"X-A", "1"}, {"x-a", "2"}, {"X-Empty", ""},
               {"Content-Type", "application/json"}};
  r.body = R"({"name":"a"})";
  auto out = client.send(r);
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(out.response().status, 200);
  EXPECT_EQ(out.response().body, R"({"ok":true,"data":{}})");
  EXPECT_EQ(out.response().header("content-type"), "application/json");
  // Without a body: nothing of its own but Host, whatever the method; a large body gets no Expect.
  ASSERT_TRUE(client.send(request(fake.base_url(), "GET", "/v1/x")).ok());
  // A POST without a body is where a "Content-Length: 0" might slip in; the header list below
  // shows none.
  ASSERT_TRUE(client.send(request(fake.base_url(), "POST", "/v1/x")).ok());
  auto put = request(fake.base_url(), "PUT", "/v1/x");
  put.body = std::string(2 * 1024 * 1024, 'x');
  ASSERT_TRUE(client.send(put).ok());

  auto all = fake.requests();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_THAT(all[0].header_names(),
              ElementsAre("Host", "Authorization", "X-A", "x-a", "X-Empty", "Content-Type", "Content-Length"));
  // The port belongs in Host, as it is not the default one for http.
  EXPECT_EQ(all[0].header("Host"), "127.0.0.1:" + std::to_string(fake.port()));
  EXPECT_EQ(all[0].header("X-Empty"), "");
  EXPECT_EQ(all[0].body, R"({"name":"a"})");
  EXPECT_THAT(all[1].header_names(), ElementsAre("Host"));
  EXPECT_THAT(all[2].header_names(), ElementsAre("Host"));
  EXPECT_THAT(all[3].header_names(), ElementsAre("Host", "Content-Length"));
  EXPECT_EQ(all[3].body.size(), put.body->size());
}

// Kept connections as the libcurl clients keep them: GETs and requests with
// a body that ask for it share one; other methods get one of their own; a
// kept connection that dies under a request fails it, which then never
// reaches the server twice.
TEST(LocalHttpClient, KeepsOneConnectionAndNeverSendsARequestTwice) {
  atb_test::FakeVossmere fake;
  fake.script("GET", "/v1/x", {FakeResponse::ok_data("1")});
  fake.script("POST", "/v1/prompt", {FakeResponse::no_content()});
  LocalHttpClient client;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(client.send(request(fake.base_url(), "GET", "/v1/x")).ok());
  // These bodies, 100000 and 100001 bytes, follow the two GETs, so four requests in a row must fit
  // on the one connection counted below.
  for (int i = 0; i < 2; ++i) {
    auto r = request(fake.base_url(), "POST", "/v1/prompt");
    r.body = std::string(100000 + i, 'a');
    r.reuse_connection = true;
    r.stop_at_success_headers = true;
    ASSERT_TRUE(client.send(r).ok());
  }
  EXPECT_EQ(fake.connections_accepted(), 1u);
  auto abort = request(fake.base_url(), "POST", "/v1/prompt");
  abort.reuse_connection = true;  // without a body: a fresh one all the same
  ASSERT_TRUE(client.send(abort).ok());
  // The flag alone does not earn the kept connection: a POST without a body opened a second one.
  EXPECT_EQ(fake.connections_accepted(), 2u);

  for (bool reuse : {false, true}) {
    SCOPED_TRACE(reuse ? "on the kept connection" : "on its own");
    atb_test::FakeVossmere server;
    server.script("GET", "/v1/warm", {FakeResponse::ok_data("1")});
    // A client that sent the request again would get the second answer and succeed, which the
    // check below would catch.
    server.script("POST", "/v1/drop", {FakeResponse::dropped(), FakeResponse::ok_data("2")});
    LocalHttpClient c;
    // Leaves a kept connection for the reuse round to pick up and for the other round to pass
    // over.
    ASSERT_TRUE(c.send(request(server.base_url(), "GET", "/v1/warm")).ok());
    auto r = request(server.base_url(), "POST", "/v1/drop");
    r.body = R"({"text":"once"})";
    r.reuse_connection = reuse;
    auto out = c.send(r);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().kind, HttpErrorKind::Other) << out.error().message;
    auto dropped = server.requests_to("POST", "/v1/drop");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].connection == server.requests_to("GET", "/v1/warm")[0].connection, reuse);
    // The failure must not spoil the client: its next request still gets a working connection.
    ASSERT_TRUE(c.send(request(server.base_url(), "GET", "/v1/warm")).ok());
  }
}

// A kept connection the server has closed meanwhile is not used: the next
// request goes out on a new one and reaches the server.
TEST(LocalHttpClient, AKeptConnectionClosedByTheServerIsReplacedBeforeUse) {
  // The first answer does not announce the close in a header, so the client can learn of it only
  // from the socket.
  CannedServer server({"HTTP/1.1 204 No Content\r\n\r\n" + kClose, "HTTP/1.1 204 No Content\r\n\r\n"});
  LocalHttpClient client;
  auto r = request(server.base(), "POST", "/p");
  r.body = "x";
  r.reuse_connection = true;
  ASSERT_TRUE(client.send(r).ok());
  // Without this wait the second send could overtake the close, go out on a connection that still
  // looked open, and fail.
  ASSERT_TRUE(server.client_has_first_close());
  auto again = client.send(r);
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.connections(), 2);
}

// The framings of an answer: each case's answer is followed by a 204 on the
// same connection when the first one leaves it usable.
TEST(LocalHttpClient, ReadsEveryFramingOfAnAnswer) {
  struct Case {
    std::string label;
    std::string answer;
    // When set, a success is returned as soon as its headers are read, with an empty body.
    bool stop_at_success_headers = false;
    // Empty means no limit; otherwise the body is cut to this many bytes.
    std::optional<std::size_t> body_limit;
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool keeps;  // the next request shares the connection
  };
  // In the chunked row, "3;x=1" announces 3 bytes and an extension to ignore, then 4 more follow,
  // giving "no " and "such"; the trailer T is read but not reported. A folded header is joined
  // with one space, "a b", and the interim 100 is skipped. In the row "success at its headers"
  // only 7 of 100 bytes are ever sent, so a client waiting for the rest would time out. The body
  // limit rows keep 4 of 10 bytes, and the unread rest makes the connection useless.
  const std::vector<Case> cases = {
      {"length", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\nboom", false, {}, 500, "boom",
       {{"Content-Length", "4"}}, true},
      {"chunked", "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n3;x=1\r\nno \r\n4\r\nsuch\r\n0\r\nT: 1\r\n\r\n",
       false, {}, 404, "no such", {{"Transfer-Encoding", "chunked"}}, true},
      {"interim and folded", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nX-Long: a\r\n  b\r\nContent-Length: 2\r\n\r\nok",
       false, {}, 200, "ok", {{"X-Long", "a b"}, {"Content-Length", "2"}}, true},
      {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", false, {}, 200, "ok", {{"Content-Length", "2"}}, true},
      {"to the end", "HTTP/1.1 500 Internal Server Error\r\n\r\nall of it" + kClose, false, {}, 500, "all of it", {}, false},
      {"connection close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx", false, {}, 200, "x",
       {{"Connection", "close"}, {"Content-Length", "1"}}, false},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", false, {}, 200, "x", {{"Content-Length", "1"}},
       false},
      {"success at its headers", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial", true, {}, 200, "",
       {{"Content-Length", "100"}}, false},
      {"nothing follows the headers", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true, {}, 200, "",
       {{"Content-Length", "0"}}, true},
      {"body limit", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 10\r\n\r\n0123456789", false, 4, 500,
       "0123", {{"Content-Length", "10"}}, false},
      {"chunked body limit", "HTTP/1.1 500 Internal Server Error\r\nTransfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n0\r\n\r\n",
       false, 4, 500, "0123", {{"Transfer-Encoding", "chunked"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    CannedServer server({c.answer, "HTTP/1.1 204 No Content\r\n\r\n"});
    LocalHttpClient client;
    auto r = request(server.base(), "GET", "/a?b=1");
    r.stop_at_success_headers = c.stop_at_success_headers;
    r.body_limit = c.body_limit;
    auto out = client.send(r);
    ASSERT_TRUE(out.ok()) << out.error().message;
    EXPECT_EQ(out.response().status, c.status);
    EXPECT_EQ(out.response().body, c.body);
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& h : out.response().headers) headers.emplace_back(h.name, h.value);
    EXPECT_EQ(headers, c.headers);
    // For a connection that is not kept, the client must close its end, or the server, busy with
    // the first one, would never accept the second.
    auto next = client.send(request(server.base(), "GET", "/next"));
    ASSERT_TRUE(next.ok()) << next.error().message;
    EXPECT_EQ(next.response().status, 204);
    // One connection in total means that the second request shared the first one's; two means that
    // it was given up.
    EXPECT_EQ(server.connections(), c.keeps ? 1 : 2);
    ASSERT_FALSE(server.requests().empty());
    // Host must follow the request line directly, and the query must arrive unchanged. The prefix
    // stops before the port, which differs from run to run.
    EXPECT_TRUE(server.requests()[0].starts_with("GET /a?b=1 HTTP/1.1\r\nHost: 127.0.0.1:")) << server.requests()[0];
  }
}

TEST(LocalHttpClient, TransportFailuresHaveTheirKind) {
  atb_test::FakeVossmere fake;
  fake.script("GET", "/v1/slow", {FakeResponse::ok_data("1").after(5s)});
  fake.script("GET", "/v1/drop", {FakeResponse::dropped()});
  LocalHttpClient client;
  auto slow = request(fake.base_url(), "GET", "/v1/slow");
  // Far below the 5s answer, and the 4s bound lies between the two, so passing it shows that the
  // client stopped waiting by itself.
  slow.timeout = 300ms;
  auto started = std::chrono::steady_clock::now();
  auto timed_out = client.send(slow);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().kind, HttpErrorKind::Timeout) << timed_out.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);

  auto refused = client.send(request("http://localhost:" + std::to_string(atb_test::unused_port()), "GET", "/x"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, HttpErrorKind::Connect) << refused.error().message;

  auto dropped = client.send(request(fake.base_url(), "GET", "/v1/drop"));
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error().kind, HttpErrorKind::Other) << dropped.error().message;

  // The blank line completes a head, so the client is not left waiting for more: it has to reject
  // the first line because it is no HTTP status line.
  CannedServer garbled({"SMTP ready\r\n\r\n" + kClose});
  auto bad = client.send(request(garbled.base(), "GET", "/x"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, HttpErrorKind::Other) << bad.error().message;
}

TEST(LocalHttpClient, RefusesUnusableRequestsWithoutSendingAnything) {
  atb_test::FakeVossmere fake;
  const std::string base = fake.base_url();
  const std::string port = std::to_string(fake.port());
  struct Case {
    std::string method, url;
    atb::net::HttpHeader header;
  };
  // The last two rows are URLs that serves() declines, and send() refuses them by itself as well,
  // so a caller that skips the check gets an error and not a plain-text request.
  const Case cases[] = {
      {"GET", base + "/v1/x", {"X-Bad", "a\r\nInjected: 1"}},
      {"GET", base + "/v1/x", {"Bad Name", "v"}},
      {"GE T", base + "/v1/x", {"X-Ok", "v"}},
      {"GET", "", {"X-Ok", "v"}},
      {"GET", "/v1/agents", {"X-Ok", "v"}},
      {"GET", "https://127.0.0.1:" + port + "/x", {"X-Ok", "v"}},
      {"GET", "http://u:p@127.0.0.1:" + port + "/x", {"X-Ok", "v"}},
  };
  LocalHttpClient client;
  for (const auto& c : cases) {
    HttpRequest r;
    r.method = c.method;
    r.url = c.url;
    r.headers = {c.header};
    int waited = 0;
    r.while_waiting = [&waited] { ++waited; };
    auto out = client.send(r);
    ASSERT_FALSE(out.ok()) << c.url;
    EXPECT_EQ(out.error().kind, HttpErrorKind::InvalidRequest) << c.url << ": " << out.error().message;
    // The callback runs once even for a request that is refused, so a caller can rely on its work
    // being done whatever the outcome.
    EXPECT_EQ(waited, 1) << c.url;
  }
  EXPECT_TRUE(fake.requests().empty());
}

// The caller's work while a request waits runs once, after the request is on
// the wire and before its answer is taken.
TEST(LocalHttpClient, RunsTheCallersWorkOnceWhileTheAnswerIsAwaited) {
  atb_test::FakeVossmere fake;
  // Holding the answer back for 200ms leaves time for the callback to run while the request is
  // still open.
  fake.script("POST", "/v1/p", {FakeResponse::no_content().after(200ms)});
  LocalHttpClient client;
  std::vector<bool> request_arrived;
  auto r = request(fake.base_url(), "POST", "/v1/p");
  r.body = "b";
  // Waiting here for the request to arrive would hang the test were it called before sending.
  r.while_waiting = [&] { request_arrived.push_back(fake.wait_for_requests(1, 5s)); };
  ASSERT_TRUE(client.send(r).ok());
  // One entry shows a single call, and its value true shows that the request had reached the
  // server by then. No call would leave the list empty, and a second would add an entry.
  EXPECT_EQ(request_arrived, std::vector<bool>{true});
}

}  // namespace
