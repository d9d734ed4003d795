#include "broker/listen_api/health_handler.hpp"

#include "broker/listen_api/health_payload.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::listen_api {

boost::asio::awaitable<RouteOutcome> health_handler(ApiState state, HttpRequest) {
  auto body = health_payload(state.default_workspace_id, state.memberships).dump();
  co_return HttpResponse::json(200, std::move(body));
}

}  // namespace atb::listen_api
