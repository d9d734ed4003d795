#pragma once
// The error of every service-client call, REST and stream, and the result
// type those calls return.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace atb::net {
struct WsError;
}

namespace vossmere {

class VossmereError {
 public:
  enum class Kind { Api, Http, Json, Url, WebSocket, InvalidResponse, NotConnected };

  static VossmereError api(std::string code, std::string message, std::uint16_t status);
  // `detail` is the own text of the failing facility (HTTP client, JSON
  // reader, URL parser, WebSocket client) or, for InvalidResponse, the reason.
  static VossmereError http(std::string detail);
  static VossmereError json(std::string detail);
  static VossmereError url(std::string detail);
  static VossmereError websocket(std::string detail);
  static VossmereError invalid_response(std::string detail);
  static VossmereError not_connected();

  Kind kind() const { return kind_; }
  bool is_api() const { return kind_ == Kind::Api; }
  // Api only (empty otherwise).
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  std::uint16_t status() const { return status_; }
  // The carried text of the other variants.
  const std::string& detail() const { return message_; }

  // "API error ({code}): {message}", "HTTP error: ...", "JSON error: ...",
  // "URL error: ...", "WebSocket error: ...", "Invalid response: ...",
  // "WebSocket not connected. Call connect() first."
  std::string to_string() const;

 private:
  VossmereError(Kind kind, std::string code, std::string message, std::uint16_t status)
      : kind_(kind), code_(std::move(code)), message_(std::move(message)), status_(status) {}
  Kind kind_;
  std::string code_;
  std::string message_;
  std::uint16_t status_ = 0;
};

inline std::string fmt_vossmere_error(const VossmereError& e) {
  return e.to_string();
}

// A WebSocket client error as the WebSocket variant.
VossmereError box_ws_error(const atb::net::WsError& error);

inline constexpr const char* kMaxRetriesExceeded = "Max retries exceeded";
inline constexpr const char* kResponseMissingData = "Response missing data field";
inline constexpr const char* kApiKeyRequired = "VossMere api_key is required";

template <class T>
class [[nodiscard]] VossResult {
 public:
  VossResult(T value) : value_(std::in_place_index<0>, std::move(value)) {}              // NOLINT
  VossResult(VossmereError error) : value_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return value_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(value_); }
  const T& value() const& { return std::get<0>(value_); }
  T&& value() && { return std::get<0>(std::move(value_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const VossmereError& error() const& { return std::get<1>(value_); }
  VossmereError&& error() && { return std::get<1>(std::move(value_)); }

 private:
  std::variant<T, VossmereError> value_;
};

template <>
class [[nodiscard]] VossResult<void> {
 public:
  VossResult() = default;
  VossResult(VossmereError error) : error_(std::move(error)) {}  // NOLINT
  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const VossmereError& error() const& { return *error_; }
  VossmereError&& error() && { return std::move(*error_); }

 private:
  std::optional<VossmereError> error_;
};

}  // namespace vossmere
