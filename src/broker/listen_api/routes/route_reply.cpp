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

JsonReply code_reply(unsigned status, std::string code, std::string message) {
  return JsonReply{status, nlohmann::json{{"code", std::move(code)}, {"message", std::move(message)}}};
}

JsonReply channel_closed_reply() {
  return code_reply(500, "internal_error", "internal channel closed");
}

HttpResponse to_http(const JsonReply& reply) {
  return HttpResponse::json(reply.status, reply.body.dump());
}

}  // namespace atb::listen_api::routes
