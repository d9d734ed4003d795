#pragma once
// The local API's router: method + path pattern ("/api/spawned/{name}"),
// literal segments matched exactly and {name} as one non-empty segment, on
// the raw path without its query. Protected routes, and every path outside
// the table, pass the API-key check first. GET routes also answer HEAD.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/listen_api/api_state.hpp"
#include "broker/listen_api/http_types.hpp"

namespace atb::listen_api {

// A handler reads the router's state, which outlives every request and its
// upgraded connection, and gets its own request (path parameters
// decoded unless the route asks otherwise).
using RouteHandler = std::function<boost::asio::awaitable<RouteOutcome>(const ApiState&, HttpRequest)>;

struct RouteOptions {
  bool is_public = false;   // no API-key check (/health, /api/agent-result)
  bool reads_body = true;   // false: the server drains the body unread, without a size limit
  bool decode_path = true;  // false: the handler calls decode_path_params itself (WebSocket routes)
  bool watch_peer = true;   // false: a handler that never waits runs without the socket watch
};

// What the router decides from the request head alone.
struct RouteDispatch {
  std::optional<HttpResponse> answer;  // set: the router answers (401, 404, 405), no handler runs
  std::size_t route = 0;
  PathParams params;        // raw segments
  bool reads_body = false;  // whether the server reads the body for the handler
  bool watch_peer = true;   // whether a client leaving cancels the handler
};

class ApiRouter {
 public:
  explicit ApiRouter(ApiState state);

  void add(std::string_view method, std::string_view pattern, RouteHandler handler,
           RouteOptions options = {});

  const ApiState& state() const { return state_; }

  // Matching and the key check, before the body is read.
  RouteDispatch dispatch(const HttpRequest& head) const;
  // Runs the matched route's handler; the request carries its body.
  boost::asio::awaitable<RouteOutcome> run(const RouteDispatch& dispatch, HttpRequest request) const;
  // Both steps at once (the request carries its body).
  boost::asio::awaitable<RouteOutcome> handle(HttpRequest request) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // "{name}" marks a parameter
    RouteHandler handler;
    RouteOptions options;
  };
  ApiState state_;
  std::vector<Route> routes_;
};

}  // namespace atb::listen_api
