/*
 * Builds the failures that api_response_into_result chooses between, and renders a failure as one
 * line of text.
 */
#include "vossmere/wire/envelope.hpp"

namespace vossmere {

// The HTTP status is left out of the text; callers that need it read http_status.
std::string ApiFailure::to_string() const {
  if (kind == Kind::InvalidResponse) return "Invalid response: " + message;
  return "API error (" + code + "): " + message;
}

ApiFailure api_failure_from(std::optional<ApiErrorInfo> error, std::uint16_t http_status) {
  ApiFailure failure;
  failure.kind = ApiFailure::Kind::Api;
  failure.http_status = http_status;
  if (error) {
    failure.code = std::move(error->code);
    failure.message = std::move(error->message);
  } else {
    failure.code = "unknown_error";
    failure.message = "Unknown error";
  }
  return failure;
}

// code stays empty and http_status stays 0, so the kind and message carry the whole meaning.
ApiFailure missing_data_failure() {
  ApiFailure failure;
  failure.kind = ApiFailure::Kind::InvalidResponse;
  failure.message = "Response missing data field";
  return failure;
}

}  // namespace vossmere
