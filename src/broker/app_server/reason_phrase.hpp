#pragma once
// The standard reason phrase of an HTTP status code.

#include <string_view>

namespace atb::app_server {

// "Not Found" for 404; "<unknown status code>" for a number without one.
std::string_view http_reason_phrase(int status);

}  // namespace atb::app_server
