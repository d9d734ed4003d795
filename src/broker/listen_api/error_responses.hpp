#pragma once
// The error answers of the local API: {"code","message"} under a status
// chosen by the code, and the mapping of error texts and worker-call errors.

#include <string>
#include <string_view>

#include "broker/listen_api/http_types.hpp"
#include "broker/loop_messages/worker_call_error.hpp"

namespace atb::listen_api {

struct ClassifiedError {
  unsigned status = 400;
  std::string code;
  bool operator==(const ClassifiedError&) const = default;
};

HttpResponse api_error_response(unsigned status, std::string_view code, std::string message);
// 500 {"code":"internal_error","message":"internal channel closed"}.
HttpResponse internal_channel_closed_response();
// By the text's leading code, byte-exact and case-sensitive.
ClassifiedError classify_error_code(std::string_view text);
// The snapshot route's answer to a failed worker call.
HttpResponse worker_call_error_response(const runtime::WorkerCallError& error);

}  // namespace atb::listen_api
