#pragma once
// Answer shapes the route handlers share: the {"error","success":false}
// family, and the step from a loop answer to an HTTP response.

#include <string>

#include <nlohmann/json.hpp>

#include "broker/listen_api/forward.hpp"
#include "broker/listen_api/http_types.hpp"

namespace atb::listen_api::routes {

// {"error": text, "success": false}
nlohmann::json failure_body(std::string error);
// The same with one more member ("name" or "to").
nlohmann::json failure_body(std::string error, const char* key, std::string value);

// Compact JSON with the JSON content type; members in byte order of their names.
HttpResponse json_response(unsigned status, const nlohmann::json& body);

// A failed hand-over in the {"error"} family: "internal channel closed"
// when the loop was gone, "internal reply dropped" when it never answered.
HttpResponse handover_failure(LoopFailure failure);

// The answer of the spawn, release and model routes: the loop's value with
// 200, its error as 500 {"error","name","success":false}, a failed
// hand-over without the name.
HttpResponse named_reply(const std::string& name, LoopAnswer<runtime::ApiReply> answer);

}  // namespace atb::listen_api::routes
