// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "broker/listen_api/routes/agent_result_route.hpp"

#include <initializer_list>

#include "broker/listen_api/api_key.hpp"
#include "broker/listen_api/forward.hpp"
#include "broker/listen_api/routes/route_reply.hpp"
#include "common/unicode.hpp"

namespace atb::listen_api::routes {

namespace {

using Json = nlohmann::json;

// Returns a pointer into body, so body must outlive the result. The order of keys is their
// precedence, and a key holding null still counts as present: {"data": null, "result": 1} yields
// the null.
const Json* first_present(const Json& body, std::initializer_list<const char*> keys) {
  if (!body.is_object()) return nullptr;
  for (const char* key : keys) {
    auto it = body.find(key);
    if (it != body.end()) return &*it;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> result_token(const HttpRequest& request) {
  if (auto own = visible_ascii_header(request, "x-agent-result-token")) {
    std::string_view token = unicode::trim(*own);
    // trim gives a view into own, which ends with this block, so the token is copied out.
    if (!token.empty()) return std::string(token);
  }
  if (auto auth = visible_ascii_header(request, "authorization")) return bearer_token(*auth);
  return std::nullopt;
}

Extracted<runtime::api_request::AgentResult> agent_result_from_body(std::string token, const Json& body) {
  const Json* data = first_present(body, {"data", "result"});
  // A body that is not an object also ends here, since first_present finds nothing in it.
  if (!data) return json_response(400, failure_body("Missing required field: data"));
  runtime::api_request::AgentResult r;
  r.result_token = std::move(token);
  r.data = *data;
  // A "name" of another type hides "agent": {"name": 5, "agent": "a"} leaves r.name unset.
  if (const Json* name = first_present(body, {"name", "agent"}); name && name->is_string())
    r.name = name->get<std::string>();
  const Json* final_flag = first_present(body, {"final", "final_result"});
  // Only a JSON false makes the result non-final; a missing flag or the string "false" counts as
  // true.
  r.final = final_flag && final_flag->is_boolean() ? final_flag->get<bool>() : true;
  if (const Json* metadata = first_present(body, {"metadata"})) r.metadata = *metadata;
  return r;
}

boost::asio::awaitable<RouteOutcome> agent_result_handler(const ApiState& state, HttpRequest request) {
  auto body = json_value_body(request);
  if (rejected(body)) co_return rejection(std::move(body));
  auto token = result_token(request);
  // Checked before the data field, so a request lacking both gets 401, not 400.
  if (!token) co_return json_response(401, failure_body("missing_result_token"));
  auto read = agent_result_from_body(std::move(*token), extracted(std::move(body)));
  if (rejected(read)) co_return rejection(std::move(read));
  auto forwarding = forward_to_loop(state.request_tx, extracted(std::move(read)));
  auto answer = co_await std::move(forwarding);
  if (!answer) co_return handover_failure(answer.failure);
  if (auto* value = std::get_if<Json>(&*answer.reply)) co_return json_response(200, *value);
  // Any reply that is not a JSON value is answered as a refused token.
  co_return json_response(401, failure_body("invalid_result_token"));
}

}  // namespace atb::listen_api::routes
