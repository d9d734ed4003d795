#pragma once
// The routes of the local API's handlers other than the server's own
// (/health, /api/events/replay, /ws, /api/input/{name}/stream).

#include "broker/listen_api/api_state.hpp"
#include "broker/listen_api/router.hpp"

namespace atb::listen_api {

void register_companion_routes(ApiRouter& router, const ApiState& state);

}  // namespace atb::listen_api
