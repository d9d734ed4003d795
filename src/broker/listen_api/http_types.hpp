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

struct HttpRequest {
  std::string method;
  std::string target;  // path and query as sent
  HeaderList headers;
  std::string body;

  std::string_view path() const;
  std::string_view query() const;
  // First header of that name, ignoring ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpResponse {
  unsigned status = 200;
  std::string content_type = "application/json";
  std::string body;
  HeaderList headers;

  static HttpResponse json(unsigned status, std::string body);
  static HttpResponse text(unsigned status, std::string body);
};

// The socket of a connection a route takes over for a WebSocket, with the
// upgrade request; defined by the server (the only place that knows Beast).
struct TakenConnection;
using UpgradeHandler = std::function<boost::asio::awaitable<void>(std::unique_ptr<TakenConnection>)>;

struct RouteOutcome {
  HttpResponse response;
  UpgradeHandler upgrade;  // set: the route takes the socket instead
};

// The whole local API: one function from a request to its outcome.
struct ApiRouter {
  std::function<boost::asio::awaitable<RouteOutcome>(HttpRequest)> handle;
};

}  // namespace atb::listen_api
