/*
 * Builds the JSON failure bodies and turns a loop answer into an HTTP response. named_reply rules
 * out a failed hand-over first, since the reply may be read only when there is one, and then sends
 * the value or the error text through json_response.
 */
#include "broker/listen_api/routes/route_reply.hpp"

#include <utility>

namespace atb::listen_api::routes {

nlohmann::json failure_body(std::string error) {
  return nlohmann::json{{"error", std::move(error)}, {"success", false}};
}

nlohmann::json failure_body(std::string error, const char* key, std::string value) {
  nlohmann::json body = failure_body(std::move(error));
  body[key] = std::move(value);
  return body;
}

HttpResponse json_response(unsigned status, const nlohmann::json& body) {
  return HttpResponse::json(status, body.dump());
}

HttpResponse handover_failure(LoopFailure failure) {
  // Every failure other than closed gets the second text, a timeout included.
  return json_response(500, failure_body(failure == LoopFailure::closed ? "internal channel closed"
                                                                        : "internal reply dropped"));
}

HttpResponse named_reply(const std::string& name, LoopAnswer<runtime::ApiReply> answer) {
  if (!answer) return handover_failure(answer.failure);
  if (auto* value = std::get_if<nlohmann::json>(&*answer.reply)) return json_response(200, *value);
  return json_response(500,
                       failure_body(std::get<runtime::ApiErrorText>(*answer.reply).message, "name", name));
}

}  // namespace atb::listen_api::routes
