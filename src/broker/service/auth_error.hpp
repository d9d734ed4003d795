#pragma once
// The error of connecting to the service: a message chain that may carry the
// service's error answer (`AuthHttpError`), and the tests with which the
// connection tells a rejected or rate-limited key from other failures.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "broker/types/auth_http_error.hpp"
#include "common/error.hpp"
#include "vossmere/client/client.hpp"
#include "vossmere/client/error.hpp"

namespace atb::service {

class AuthError {
 public:
  explicit AuthError(Error error) : error_(std::move(error)) {}
  explicit AuthError(types::AuthHttpError http) : error_(Error(http.message)), http_(std::move(http)) {}

  // The service's answer, when this error stands for one.
  const std::optional<types::AuthHttpError>& http() const { return http_; }
  const Error& error() const& { return error_; }
  Error&& error() && { return std::move(error_); }
  std::string to_string() const { return error_.to_string(); }

  AuthError context(std::string sentence) && {
    error_ = std::move(error_).context(std::move(sentence));
    return std::move(*this);
  }

 private:
  Error error_;
  std::optional<types::AuthHttpError> http_;
};

template <class T>
class [[nodiscard]] AuthResult {
 public:
  AuthResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}          // NOLINT
  AuthResult(AuthError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const AuthError& error() const& { return std::get<1>(v_); }
  AuthError&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, AuthError> v_;
};

// Api errors become an AuthHttpError (status outside 100..999 stored as 500,
// code trimmed); every other variant a plain message, its display text.
AuthError into_auth_http_error(const vossmere::VossmereError& error);

// A 409 answer, one of the conflict codes, or "already exists" in the message.
bool is_already_exists_error(const vossmere::VossmereError& error);
// "agent_token_invalid", trimmed, ignoring ASCII case.
bool is_agent_token_invalid_code(std::string_view code);
// Status 429 / 401 or 403 of a carried service answer; plain messages never count.
bool is_rate_limited_error(const AuthError& error);
bool is_rejected_key_error(const AuthError& error);

// A client with this key and base URL; the construction error's text otherwise.
AuthResult<vossmere::VossMere> build_sdk_client(std::string api_key, std::string base_url);

}  // namespace atb::service
