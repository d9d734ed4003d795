// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "broker/listen_api/routes/release_route.hpp"

#include "broker/listen_api/forward.hpp"
#include "broker/listen_api/routes/route_reply.hpp"

namespace atb::listen_api::routes {

Extracted<std::optional<nlohmann::json>> optional_json_body(const HttpRequest& request) {
  // The missing header alone decides: body bytes sent without a Content-Type are ignored, not
  // refused.
  if (!request.header("content-type")) return std::optional<nlohmann::json>();
  auto body = json_value_body(request);
  if (rejected(body)) return rejection(std::move(body));
  return std::optional<nlohmann::json>(extracted(std::move(body)));
}

std::optional<std::string> release_reason(const std::optional<nlohmann::json>& body) {
  // A body of the wrong shape does not stop the release: ["x"] and {"reason": 5} both release the
  // agent without a reason.
  if (!body || !body->is_object()) return std::nullopt;
  auto it = body->find("reason");
  if (it == body->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

boost::asio::awaitable<RouteOutcome> release_agent_handler(const ApiState& state, HttpRequest request) {
  std::string name = request.param("name");
  auto body = optional_json_body(request);
  if (rejected(body)) co_return rejection(std::move(body));
  runtime::api_request::Release release;
  // Copied, because named_reply needs the name after the release has been moved away.
  release.name = name;
  // The extracted body is a temporary that lasts to the end of this statement; release_reason
  // returns its own copy of the text, so nothing points into it afterwards.
  release.reason = release_reason(extracted(std::move(body)));
  auto forwarding = forward_to_loop(state.request_tx, std::move(release));
  auto answer = co_await std::move(forwarding);
  co_return named_reply(name, std::move(answer));
}

}  // namespace atb::listen_api::routes
