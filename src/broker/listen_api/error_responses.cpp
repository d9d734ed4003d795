/*
 * Error answers are built by api_error_response as a JSON object with a code and a message.
 * Worker-call failures are matched first by their exact code; what is left is classified by how
 * its text begins.
 */
#include "broker/listen_api/error_responses.hpp"

#include <nlohmann/json.hpp>

namespace atb::listen_api {

HttpResponse api_error_response(unsigned status, std::string_view code, std::string message) {
  nlohmann::json body = nlohmann::json::object();
  body["code"] = std::string(code);
  body["message"] = std::move(message);
  // Invalid UTF-8 in the message is replaced; with the default handler dump() would throw.
  return HttpResponse::json(status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

HttpResponse internal_channel_closed_response() {
  return api_error_response(500, "internal_error", "internal channel closed");
}

ClassifiedError classify_error_code(std::string_view text) {
  struct Row {
    std::string_view prefix;
    unsigned status;
    std::string_view code;
  };
  static constexpr Row kRows[] = {
      {"agent_not_found", 404, "agent_not_found"},
      {"unsupported_operation", 400, "unsupported_operation"},
      {"unsupported_runtime", 409, "unsupported_runtime"},
      {"worker_timeout", 504, "worker_timeout"},
      {"internal_error", 500, "internal_error"},
      {"invalid_", 400, "invalid_request"},
  };
  // The first matching prefix wins and needs no word boundary: "invalid_name: x" gives 400
  // invalid_request. Text that matches no row, the empty one included, gives 400 request_failed.
  for (const auto& row : kRows)
    if (text.starts_with(row.prefix)) return {row.status, std::string(row.code)};
  return {400, "request_failed"};
}

HttpResponse worker_call_error_response(const runtime::WorkerCallError& error) {
  // The broker's own failures carry fixed codes; anything else is the
  // worker's error object, classified by its text.
  const std::string text = error.to_string();
  if (error.code == "agent_not_found") return api_error_response(404, "agent_not_found", text);
  if (error.code == "unsupported_runtime") return api_error_response(409, "unsupported_runtime", text);
  // The client sees a failed send as an unknown agent; only the message still carries the error's
  // own text.
  if (error.code == "send_failed") return api_error_response(404, "agent_not_found", text);
  if (error.code == "worker_timeout") return api_error_response(504, "worker_timeout", text);
  if (error.code == "worker_disappeared") return api_error_response(503, "worker_disappeared", text);
  // Here the error's text is left out and the fixed message is sent.
  if (error.code == "channel_closed") return internal_channel_closed_response();
  auto classified = classify_error_code(text);
  return api_error_response(classified.status, classified.code, text);
}

}  // namespace atb::listen_api
