#include "broker/listen_api/build_router.hpp"

#include "broker/listen_api/health_payload.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::listen_api {

std::shared_ptr<const ApiRouter> build_listen_api_router(ApiStateInput input) {
  auto state = std::make_shared<ApiStateInput>(std::move(input));
  auto router = std::make_shared<ApiRouter>();
  router->handle = [state](HttpRequest request) -> boost::asio::awaitable<RouteOutcome> {
    if (request.method == "GET" && request.path() == "/health") {
      auto body = health_payload(state->default_workspace_id, state->memberships).dump();
      co_return RouteOutcome{HttpResponse::json(200, std::move(body)), {}};
    }
    co_return RouteOutcome{HttpResponse::text(503, kApiNotAvailable), {}};
  };
  return router;
}

}  // namespace atb::listen_api
