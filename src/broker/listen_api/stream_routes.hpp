#pragma once
// The server's own routes: /health, the event replay, the dashboard stream
// and the terminal-input stream.

#include <boost/asio/awaitable.hpp>

#include "broker/listen_api/router.hpp"

namespace atb::listen_api {

void register_stream_routes(ApiRouter& router);

// GET /api/events/replay: {"events":[...],"gap":...,"oldestAvailable":...}.
boost::asio::awaitable<RouteOutcome> replay_events_handler(const ApiState& state, HttpRequest request);
// GET /ws.
boost::asio::awaitable<RouteOutcome> dashboard_ws_upgrade(const ApiState& state, HttpRequest request);
// GET /api/input/{name}/stream, for any name: the check happens on the socket.
boost::asio::awaitable<RouteOutcome> pty_input_ws_upgrade(const ApiState& state, HttpRequest request);

// The replay route's body for a window.
std::string collect_replay_events(const ReplayWindow& window);

}  // namespace atb::listen_api
