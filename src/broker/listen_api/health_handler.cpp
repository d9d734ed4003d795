#include "broker/listen_api/health_handler.hpp"

#include "broker/listen_api/health_payload.hpp"
#include "common/platform.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::listen_api {

namespace {

// The text is written again only when the start-up error code differs from
// the one it was written with; memberships are fixed with the state.
std::shared_ptr<const std::string> health_text(const ApiState& state) {
  auto code = platform::env_var("AGENT_TRELLAN_STARTUP_ERROR_CODE");
  HealthTextCache& cache = *state.health_text;
  {
    std::lock_guard lock(cache.mu);
    if (cache.text && cache.code == code) return cache.text;
  }
  auto text = std::make_shared<const std::string>(
      health_payload(state.default_workspace_id, state.memberships).dump());
  std::lock_guard lock(cache.mu);
  cache.code = std::move(code);
  cache.text = text;
  return text;
}

}  // namespace

boost::asio::awaitable<RouteOutcome> health_handler(const ApiState& state, HttpRequest) {
  co_return HttpResponse::json(200, *health_text(state));
}

}  // namespace atb::listen_api
