#pragma once
// GET /health: public, the health payload of this broker's workspaces.

#include <boost/asio/awaitable.hpp>

#include "broker/listen_api/api_state.hpp"
#include "broker/listen_api/http_types.hpp"

namespace atb::listen_api {

boost::asio::awaitable<RouteOutcome> health_handler(const ApiState& state, HttpRequest request);

}  // namespace atb::listen_api
