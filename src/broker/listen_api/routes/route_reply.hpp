#pragma once
// What the route handlers answer before it becomes an HTTP response: a status
// and a JSON body. Bodies are nlohmann values, so members come out in byte
// order of their names, as every answer of the local API wants.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "broker/listen_api/http_types.hpp"

namespace atb::listen_api::routes {

struct JsonReply {
  unsigned status = 200;
  nlohmann::json body;
  bool operator==(const JsonReply&) const = default;
};

// {"error": text, "success": false}
nlohmann::json failure_body(std::string error);
// The same with one more member ("name" or "to").
nlohmann::json failure_body(std::string error, const char* key, std::string value);

// {"code": code, "message": message} with that status.
JsonReply code_reply(unsigned status, std::string code, std::string message);
// 500 {"code":"internal_error","message":"internal channel closed"}.
JsonReply channel_closed_reply();

// Compact JSON with the JSON content type.
HttpResponse to_http(const JsonReply& reply);

}  // namespace atb::listen_api::routes
