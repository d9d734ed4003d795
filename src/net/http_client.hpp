#pragma once
// The program's one HTTP client: libcurl driven by a multi handle on a thread
// of its own (or, for a caller that waits for each answer anyway, on the
// caller's thread: `CallerHttpClient`, same rules). Requests are sent with exactly the headers the caller lists, in
// the caller's order; libcurl adds only Host and Content-Length. TLS peers are
// always verified against the system store (chain, host name, SNI), proxies
// come from the standard environment variables, and connections are reused
// across the requests of one client. A request other than GET, HEAD and
// OPTIONS reaches the wire at most once per send: it opens a connection of its
// own (kept for later reuse), since libcurl resends a request on a fresh
// connection when a reused one dies under it; or, when it asks to reuse one,
// its body can be read by libcurl only once (see `reuse_connection`).
//
// Completion is reported through a callback on the client's thread; keep it
// short. `net/http_client_asio.hpp` adapts `send` to Asio completion tokens
// (`use_awaitable` and friends).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace atb::net {

struct HttpHeader {
  std::string name;
  std::string value;
  friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};

struct HttpRequest {
  std::string method = "GET";
  // Absolute http:// or https:// URL, query included.
  std::string url;
  // Sent in this order; duplicates are sent as they are.
  std::vector<HttpHeader> headers;
  // Sent with Content-Length when present (even when empty).
  std::optional<std::string> body;
  // Total limit from the start of connecting to the last byte of the answer;
  // none means no limit.
  std::optional<std::chrono::milliseconds> timeout;
  // A 2xx answer is complete at its headers: its body is not read, and the
  // connection is closed rather than reused (one with no body to read, a
  // 204 or a Content-Length of 0, ends as usual and keeps its connection).
  bool stop_at_success_headers = false;
  // A request with a body other than GET, HEAD and OPTIONS may go out on a
  // kept connection. Its body is then handed over so that libcurl cannot
  // send it again: a kept connection that dies under it fails the request
  // (as a fresh one would) instead of it being resent on another. Without
  // a body there is nothing to stop a resend, so it still gets a fresh one.
  bool reuse_connection = false;
  // At most this much of a body is read and kept; the connection is closed
  // when more follows.
  std::optional<std::size_t> body_limit;
  // A client that carries the request out on the caller's thread calls this
  // once the request is on its way and before it waits for the answer (at
  // the latest when the send ends, however it ends): the caller's own work
  // can then overlap the server's. Keep it short; it must not send.
  std::function<void()> while_waiting;
};

struct HttpResponse {
  int status = 0;
  // As received, in order; names keep their case.
  std::vector<HttpHeader> headers;
  std::string body;

  // First header of that name (ASCII case-insensitive), or none.
  std::optional<std::string> header(std::string_view name) const;
};

enum class HttpErrorKind {
  InvalidRequest,  // unusable URL, method or header: nothing was sent
  Connect,         // name resolution or TCP connection failed
  Timeout,         // the total time limit ran out
  Tls,             // handshake or peer verification failed
  Cancelled,       // the caller cancelled the request
  Other,           // any other transport failure (reset, bad answer ...)
};

std::string_view http_error_kind_name(HttpErrorKind kind);

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Other;
  std::string message;
};

// Either an answer (any status) or a transport failure.
class HttpOutcome {
 public:
  HttpOutcome(HttpResponse response) : value_(std::move(response)) {}  // NOLINT
  HttpOutcome(HttpError error) : value_(std::move(error)) {}           // NOLINT

  bool ok() const { return value_.index() == 0; }
  explicit operator bool() const { return ok(); }
  HttpResponse& response() { return std::get<0>(value_); }
  const HttpResponse& response() const { return std::get<0>(value_); }
  const HttpError& error() const { return std::get<1>(value_); }

 private:
  std::variant<HttpResponse, HttpError> value_;
};

struct HttpClientOptions {
  // Applied to requests that carry no timeout of their own.
  std::optional<std::chrono::milliseconds> default_timeout;
  // Extra trust anchors (PEM file) used instead of the system store; for
  // private deployments and tests. Verification stays on either way.
  std::optional<std::string> ca_file;
};

using HttpRequestId = std::uint64_t;
using HttpCallback = std::function<void(HttpOutcome)>;

class HttpClient {
 public:
  // Starts the client's transfer thread. Fails only when libcurl cannot be set up.
  static std::shared_ptr<HttpClient> create(HttpClientOptions options = {});

  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Queues a request. `done` runs exactly once, on the client's thread
  // (or at once on the caller's thread when the client is shutting down).
  HttpRequestId send(HttpRequest request, HttpCallback done);

  // Abandons a pending request; its callback gets a Cancelled error. A
  // request that has finished already is not affected.
  void cancel(HttpRequestId id);

  // Number of requests queued or in flight.
  std::size_t pending() const;

  // Closes every client of the process and waits until each one's thread
  // has finished: what was queued or in flight completes with "HTTP client
  // closed", and later sends fail at once. The runtime calls it once its own
  // threads are gone and before its scheduler is destroyed, so that no
  // transfer completes into a scheduler being torn down. Never call it from
  // a completion callback.
  static void close_all();

  struct Impl;

 private:
  explicit HttpClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Sends and waits on the calling thread; never call it on the client's own thread.
HttpOutcome send_blocking(HttpClient& client, HttpRequest request);

// A client that carries each request out on the calling thread and waits
// for its outcome; one request at a time.
class BlockingHttpClient {
 public:
  virtual ~BlockingHttpClient() = default;
  virtual HttpOutcome send(HttpRequest request) = 0;
};

// Sends and waits with the transfer carried out on the calling thread: no
// hand-over to another thread and back. Its connections are the caller's
// own, kept from one send to the next. One request at a time; `close_all`
// does not end it (its time limit does).
class CallerHttpClient : public BlockingHttpClient {
 public:
  // libcurl is set up by the first send, which fails when it cannot be.
  static std::unique_ptr<CallerHttpClient> create(HttpClientOptions options = {});
  ~CallerHttpClient() override;
  CallerHttpClient(const CallerHttpClient&) = delete;
  CallerHttpClient& operator=(const CallerHttpClient&) = delete;

  HttpOutcome send(HttpRequest request) override;

  struct Impl;

 private:
  explicit CallerHttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Checks a header name (an HTTP token) and value (no CR, LF or NUL).
bool valid_header_name(std::string_view name);
bool valid_header_value(std::string_view value);

}  // namespace atb::net
