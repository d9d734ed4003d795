/*
 * Answers requests in two stages. dispatch needs just the head and gives either a finished answer
 * or a route index with raw parameters and the body and peer flags; run then takes the full
 * request, decodes the path if the route asks for it and calls the handler. handle does both in
 * one go. Routes are tried in the order they were added, so the first of two that match wins. A
 * dispatch result holds an index, so it must be run on the router that made it.
 */
#include "broker/listen_api/router.hpp"

#include "broker/listen_api/api_key.hpp"
#include "broker/listen_api/extractors.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::listen_api {

namespace {

// "/a/b" gives a and b, "/a/" gives a and an empty segment, so a trailing slash makes a different
// path. The views point into the caller's text.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// A name is needed between the braces: "{}" is an ordinary literal segment.
bool is_param(const std::string& segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// The caller's params are written on a full match only; null asks for the test alone.
bool matches(const std::vector<std::string>& pattern, const std::vector<std::string_view>& path,
             PathParams* params) {
  if (path.size() != pattern.size()) return false;
  PathParams found;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (is_param(pattern[i])) {
      // A parameter can't be empty, so "/x/" does not match "/x/{name}".
      if (path[i].empty()) return false;
      found.emplace_back(pattern[i].substr(1, pattern[i].size() - 2), std::string(path[i]));
    } else if (pattern[i] != path[i]) {
      return false;
    }
  }
  if (params) *params = std::move(found);
  return true;
}

}  // namespace

ApiRouter::ApiRouter(ApiState state) : state_(std::move(state)) {}

void ApiRouter::add(std::string_view method, std::string_view pattern, RouteHandler handler,
                    RouteOptions options) {
  Route route;
  route.method = std::string(method);
  for (auto seg : split_path(pattern)) route.segments.emplace_back(seg);
  route.handler = std::move(handler);
  route.options = options;
  routes_.push_back(std::move(route));
}

RouteDispatch ApiRouter::dispatch(const HttpRequest& head) const {
  RouteDispatch out;
  const auto segments = split_path(head.path());
  std::vector<std::size_t> on_path;
  for (std::size_t i = 0; i < routes_.size(); ++i)
    if (matches(routes_[i].segments, segments, nullptr)) on_path.push_back(i);

  // The key is waived only when every route on the path is public. An unknown path is not public,
  // so without a valid key it gets the unauthorized answer and not a 404, which keeps the set of
  // routes hidden.
  bool path_public = !on_path.empty();
  for (auto i : on_path) path_public = path_public && routes_[i].options.is_public;
  if (!path_public && !require_api_key(state_.api_key, head)) {
    out.answer = unauthorized_http_response();
    return out;
  }
  if (on_path.empty()) {
    out.answer = HttpResponse::empty(404);
    return out;
  }
  auto find = [&](std::string_view method) -> std::optional<std::size_t> {
    for (auto i : on_path)
      if (routes_[i].method == method) return i;
    return std::nullopt;
  };
  auto chosen = find(head.method);
  // A route added for HEAD itself comes first; GET stands in only without one.
  if (!chosen && head.method == "HEAD") chosen = find("GET");
  if (!chosen) {
    std::vector<std::string> methods;
    auto add_method = [&](const std::string& m) {
      for (const auto& seen : methods)
        if (seen == m) return;
      methods.push_back(m);
    };
    // Routes for GET and POST on one path give "GET,HEAD,POST", each method once.
    for (auto i : on_path) {
      add_method(routes_[i].method);
      if (routes_[i].method == "GET") add_method("HEAD");
    }
    std::string allow;
    for (const auto& m : methods) allow += (allow.empty() ? "" : ",") + m;
    auto res = HttpResponse::empty(405);
    res.headers.emplace_back("Allow", allow);
    out.answer = std::move(res);
    return out;
  }
  out.route = *chosen;
  // Matches again to collect the parameters; this can't fail, as the route came from on_path.
  matches(routes_[*chosen].segments, segments, &out.params);
  out.reads_body = routes_[*chosen].options.reads_body;
  out.watch_peer = routes_[*chosen].options.watch_peer;
  return out;
}

boost::asio::awaitable<RouteOutcome> ApiRouter::run(const RouteDispatch& dispatch,
                                                    HttpRequest request) const {
  if (dispatch.answer) co_return *dispatch.answer;
  const Route& route = routes_.at(dispatch.route);
  request.params = dispatch.params;
  // A route that does not read the body never sees one, even if the request carries it.
  if (!dispatch.reads_body) request.body.clear();
  // Decoding comes after matching, so an encoded slash in a name stays inside its segment.
  if (route.options.decode_path)
    if (auto refused = decode_path_params(request)) co_return std::move(*refused);
  auto handling = route.handler(state_, std::move(request));
  co_return co_await std::move(handling);
}

boost::asio::awaitable<RouteOutcome> ApiRouter::handle(HttpRequest request) const {
  // Kept in a local because run takes it by reference and is still using it while awaited;
  // dispatch has finished with the request before it is moved.
  auto dispatched = dispatch(request);
  auto running = run(dispatched, std::move(request));
  co_return co_await std::move(running);
}

}  // namespace atb::listen_api
