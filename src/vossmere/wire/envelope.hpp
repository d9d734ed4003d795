#pragma once
// The envelope of every REST answer, its error object and its paging cursor.

#include <optional>
#include <string>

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

}  // namespace vossmere
