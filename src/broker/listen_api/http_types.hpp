#pragma once
// Plain HTTP requests and responses as the API's handlers see them: no
// transport types, so handlers never include Beast.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace atb::listen_api {

using HeaderList = std::vector<std::pair<std::string, std::string>>;
using PathParams = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;  // path and query as sent
  HeaderList headers;
  std::string body;
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  // The route's {name} segments, percent-decoded (raw until the router decodes them).
  PathParams params;

  std::string_view path() const;
  std::string_view query() const;
  // First header of that name, ignoring ASCII case.
  std::optional<std::string> header(std::string_view name) const;
  // The path parameter of that name; empty when the route has none.
  const std::string& param(std::string_view name) const;
};

struct HttpResponse {
  unsigned status = 200;
  std::string content_type = "application/json";  // empty: no Content-Type header
  std::string body;
  HeaderList headers;

  static HttpResponse json(unsigned status, std::string body);
  static HttpResponse text(unsigned status, std::string body);
  // No body and no Content-Type (404, 405).
  static HttpResponse empty(unsigned status);
};

// The socket of a connection a route takes over for a WebSocket, with the
// upgrade request; defined by the server (the only place that knows Beast).
struct TakenConnection;
struct TakenConnectionDeleter {
  void operator()(TakenConnection* connection) const;  // defined with the server
};
using TakenConnectionPtr = std::unique_ptr<TakenConnection, TakenConnectionDeleter>;
using UpgradeHandler = std::function<boost::asio::awaitable<void>(TakenConnectionPtr)>;

struct RouteOutcome {
  HttpResponse response;
  UpgradeHandler upgrade;  // set: the route takes the socket instead

  RouteOutcome() = default;
  RouteOutcome(HttpResponse r) : response(std::move(r)) {}  // NOLINT: a plain answer
  static RouteOutcome take_socket(UpgradeHandler handler) {
    RouteOutcome out;
    out.upgrade = std::move(handler);
    return out;
  }
};

}  // namespace atb::listen_api
