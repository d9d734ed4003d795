/*
 * Registers four routes and implements three of them. The replay route reads a window of past
 * events and answers with JSON straight away. The two WebSocket routes only check the request
 * here; they then return a function that starts the session once it is given the connection. That
 * function runs after the handler has returned, so it captures its own copies of what it needs
 * from the state and the request.
 */
#include "broker/listen_api/stream_routes.hpp"

#include "broker/listen_api/extractors.hpp"
#include "broker/listen_api/health_handler.hpp"
#include "broker/listen_api/run_id.hpp"

#include <nlohmann/json.hpp>
#include "broker/listen_api/ws_sessions.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::listen_api {

std::string collect_replay_events(const ReplayWindow& window) {
  // The entries' own texts, byte for byte what the dashboards received.
  std::string out = R"({"events":[)";
  bool first = true;
  for (const auto& entry : window.events) {
    // An entry without a text is skipped. The comma depends on `first` and not on the position, so
    // entries (none, A, B) give [A,B] with no stray comma.
    if (!entry.text) continue;
    if (!first) out += ',';
    // The text goes in unquoted, so it has to be a complete JSON value already.
    out += *entry.text;
    first = false;
  }
  out += R"(],"gap":)";
  out += window.gap ? "true" : "false";
  out += R"(,"oldestAvailable":)" + std::to_string(window.oldest_available);
  // Beside the numbers: which run of the broker they belong to.
  out += R"(,"runId":)" + nlohmann::json(broker_run_id()).dump() + "}";
  return out;
}

boost::asio::awaitable<RouteOutcome> replay_events_handler(const ApiState& state, HttpRequest request) {
  auto query = query_params(request, types::since_seq_query_extract);
  if (rejected(query)) co_return rejection(std::move(query));
  auto reading = state.replay.read_since(extracted(std::move(query)).effective());
  auto window = co_await std::move(reading);
  co_return HttpResponse::json(200, collect_replay_events(window));
}

boost::asio::awaitable<RouteOutcome> dashboard_ws_upgrade(const ApiState& state, HttpRequest request) {
  // The upgrade check comes first: a request that is no WebSocket upgrade is refused as such, even
  // if its query is bad too.
  if (auto refused = websocket_upgrade_rejection(request)) co_return std::move(*refused);
  auto query = query_params(request, types::since_seq_query_extract);
  if (rejected(query)) co_return rejection(std::move(query));
  const std::uint64_t since = extracted(std::move(query)).effective();
  co_return RouteOutcome::take_socket(
      [events_tx = state.events_tx, replay = state.replay, since](TakenConnectionPtr c) {
        return dashboard_events_ws(std::move(c), events_tx, replay, since);
      });
}

boost::asio::awaitable<RouteOutcome> pty_input_ws_upgrade(const ApiState& state, HttpRequest request) {
  if (auto refused = websocket_upgrade_rejection(request)) co_return std::move(*refused);
  // The route is registered with decode_path off, which leaves the decoding to this call, after
  // the upgrade check. It has to come before the name is read below.
  if (auto refused = decode_path_params(request)) co_return std::move(*refused);
  co_return RouteOutcome::take_socket([request_tx = state.request_tx, locks = state.pty_input_locks,
                                       name = request.param("name")](TakenConnectionPtr c) {
    return pty_input_ws(std::move(c), request_tx, locks, name);
  });
}

void register_stream_routes(ApiRouter& router) {
  router.add("GET", "/api/events/replay", replay_events_handler,
             RouteOptions{.reads_body = false, .watch_peer = false});
  router.add("GET", "/api/input/{name}/stream", pty_input_ws_upgrade,
             RouteOptions{.reads_body = false, .decode_path = false});
  router.add("GET", "/ws", dashboard_ws_upgrade, RouteOptions{.reads_body = false});
  router.add("GET", "/health", health_handler,
             RouteOptions{.is_public = true, .reads_body = false, .watch_peer = false});
}

}  // namespace atb::listen_api
