#pragma once
// The envelope of every REST answer, its error object and its paging cursor.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace vossmere {

struct ApiErrorInfo {
  std::string code;
  std::string message;
};

struct Cursor {
  std::optional<std::string> next;
  bool has_more = false;
};

template <class T>
struct ApiResponse {
  bool ok = false;
  // Null counts as absent, whatever T is.
  std::optional<T> data;
  std::optional<ApiErrorInfo> error;
  // Validated when present; no caller consults it.
  std::optional<Cursor> cursor;
};

// Why a decoded answer is a failure of its call.
struct ApiFailure {
  enum class Kind {
    // `ok` false: the service's code and message (or "unknown_error" and
    // "Unknown error" without an error object) and the HTTP status.
    Api,
    // `ok` true without data: message "Response missing data field".
    InvalidResponse,
  };
  Kind kind = Kind::Api;
  std::string code;
  std::string message;
  std::uint16_t http_status = 0;

  // "API error ({code}): {message}" or "Invalid response: {message}".
  std::string to_string() const;
};

template <class T>
struct ApiOutcome {
  std::optional<T> data;
  std::optional<ApiFailure> failure;
  bool ok() const { return data.has_value(); }
};

ApiFailure api_failure_from(std::optional<ApiErrorInfo> error, std::uint16_t http_status);
ApiFailure missing_data_failure();

// The `ok` flag alone decides, not the HTTP status; the cursor is dropped.
template <class T>
ApiOutcome<T> api_response_into_result(ApiResponse<T> response, std::uint16_t http_status) {
  ApiOutcome<T> outcome;
  if (!response.ok) {
    outcome.failure = api_failure_from(std::move(response.error), http_status);
  } else if (!response.data) {
    outcome.failure = missing_data_failure();
  } else {
    outcome.data = std::move(response.data);
  }
  return outcome;
}

}  // namespace vossmere
