#pragma once
// A loopback stand-in for the hosted service: HTTP routes under "/v1/" and
// the event stream "/v1/ws" on 127.0.0.1 with an ephemeral port, served by a
// thread of its own. It records every request (method, raw path and query,
// headers in order as sent, body) and every stream connection (upgrade
// request, received texts), answers from per-route scripts, and can push
// frames to stream clients and drop their connections.
//
// Routes are generic: service-specific behaviour is added with `route` or
// `script`; the core knows nothing of the service's operations.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace atb_test {

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::uint64_t sequence = 0;    // order of arrival, from 1
  std::uint64_t connection = 0;  // TCP connection it arrived on, from 1
  std::string method;
  std::string target;   // as sent: raw path and query
  std::string path;     // raw, percent-encoding kept
  std::string query;    // raw, without "?"
  FakeHeaders headers;  // in order, names as sent
  std::string body;
  std::map<std::string, std::string> params;  // captures of the matched route pattern
  std::chrono::steady_clock::time_point received_at;

  // First header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
  std::vector<std::string> header_names() const;
};

struct FakeResponse {
  int status = 200;
  std::string body;
  // Sent in order; "Content-Type: application/json" is added when the body
  // is not empty and no Content-Type is listed.
  FakeHeaders headers;
  std::chrono::milliseconds delay{0};  // wait before answering
  bool drop = false;                   // close the connection instead of answering
  bool endless = false;                // a body that never ends (held until the client leaves)

  static FakeResponse json(int status, std::string body);
  // {"ok":true,"data":<data_json>}
  static FakeResponse ok_data(std::string data_json, int status = 200);
  // {"ok":false,"error":{"code":...,"message":...}}
  static FakeResponse api_error(int status, std::string code, std::string message);
  static FakeResponse no_content();
  static FakeResponse text(int status, std::string body, std::string content_type = "text/html");
  static FakeResponse dropped();
  // The status line and headers, then a chunked body that never ends.
  static FakeResponse endless_body(int status);
  FakeResponse&& after(std::chrono::milliseconds wait) && {
    delay = wait;
    return std::move(*this);
  }
};

using RouteHandler = std::function<FakeResponse(const RecordedRequest&)>;

struct WsConnectionRecord {
  std::uint64_t id = 0;
  RecordedRequest upgrade;
  std::vector<std::string> received;  // text messages, in order
  std::size_t binary_received = 0;
  bool open = false;
};

class FakeVossmere {
 public:
  FakeVossmere();
  ~FakeVossmere();
  FakeVossmere(const FakeVossmere&) = delete;
  FakeVossmere& operator=(const FakeVossmere&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;     // http://127.0.0.1:PORT
  std::string ws_base_url() const;  // ws://127.0.0.1:PORT

  // A pattern is a path whose segments are literal (raw, as sent), "{name}"
  // (one segment, captured into params) or, last, "*" (the rest). A route
  // with the same method and pattern as an earlier one replaces it; the
  // route added last wins among several that match.
  void route(std::string method, std::string pattern, RouteHandler handler);
  // Answers the route's requests in turn; the last answer repeats.
  void script(std::string method, std::string pattern, std::vector<FakeResponse> responses);
  // Answers requests that no route matches (default: 404 with an error envelope).
  void set_fallback(RouteHandler handler);

  // Requests matching the method and pattern that arrive from now on are
  // recorded at once but answered only after `release_held` (which also ends
  // every hold); their handlers run then.
  void hold(std::string method, std::string pattern);
  void release_held();
  std::size_t held_count() const;

  // Every HTTP request, stream upgrades included, in order of arrival.
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view method, std::string_view path) const;
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  void clear_requests();
  std::size_t connections_accepted() const;

  // Stream. A refusal handler that returns a response answers the upgrade
  // with it instead of accepting.
  using WsRefusal = std::function<std::optional<FakeResponse>(const RecordedRequest&)>;
  void set_ws_refusal(WsRefusal refusal);
  // Texts to send back for each received text; the default answers
  // {"type":"ping"} with {"type":"pong"}.
  using WsReplier =
      std::function<std::vector<std::string>(std::uint64_t connection, const std::string& text)>;
  void set_ws_replier(WsReplier replier);

  std::vector<WsConnectionRecord> ws_connections() const;
  std::optional<WsConnectionRecord> ws_connection(std::uint64_t id) const;
  std::size_t open_ws_count() const;
  bool wait_for_ws_connections(std::size_t count,
                               std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool wait_for_ws_messages(std::uint64_t id, std::size_t count,
                            std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool wait_for_ws_closed(std::uint64_t id, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // False when that connection is not open.
  bool push(std::uint64_t id, std::string text);
  bool push_binary(std::uint64_t id, std::string data);
  // To every open connection; returns how many.
  std::size_t push_all(std::string text);
  // Ends the TCP connection without a closing handshake.
  void drop_ws(std::uint64_t id);
  void drop_all_ws();
  // Starts the closing handshake with that code.
  void close_ws(std::uint64_t id, std::uint16_t code = 1000);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace atb_test
