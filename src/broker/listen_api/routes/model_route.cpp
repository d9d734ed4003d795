// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "broker/listen_api/routes/model_route.hpp"

#include "broker/listen_api/forward.hpp"
#include "broker/listen_api/routes/route_reply.hpp"
#include "broker/types/api_bodies.hpp"
#include "common/unicode.hpp"

namespace atb::listen_api::routes {

// Trimming comes first, so both checks and the returned value work on the trimmed copy; a model of
// blanks alone counts as missing rather than invalid.
Extracted<std::string> checked_model(const std::string& model) {
  std::string trimmed(unicode::trim(model));
  if (trimmed.empty()) return json_response(400, failure_body("Missing required field: model"));
  // The bytes are read as unsigned: where char is signed, the bytes of non-ASCII UTF-8 text would
  // be negative, fall below 0x20 and be refused.
  for (unsigned char c : trimmed)
    if (c < 0x20 || c == 0x7f)
      return json_response(400, failure_body("Invalid model: control characters are not allowed"));
  return trimmed;
}

boost::asio::awaitable<RouteOutcome> set_agent_model_handler(const ApiState& state, HttpRequest request) {
  std::string name = request.param("name");
  auto body = json_body(request, types::set_model_body_extract);
  if (rejected(body)) co_return rejection(std::move(body));
  types::ListenApiSetModelPayload payload = extracted(std::move(body));
  auto model = checked_model(payload.model);
  if (rejected(model)) co_return rejection(std::move(model));
  runtime::api_request::SetModel set;
  // Copied, not moved, because named_reply needs the name again after the wait, for the error
  // body. A move here would leave that body with an unspecified name.
  set.name = name;
  set.model = extracted(std::move(model));
  set.timeout_ms = payload.timeout_ms;
  auto forwarding = forward_to_loop(state.request_tx, std::move(set));
  auto answer = co_await std::move(forwarding);
  co_return named_reply(name, std::move(answer));
}

}  // namespace atb::listen_api::routes
