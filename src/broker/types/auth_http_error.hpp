#pragma once
// The error of registering the broker's agent in a workspace.

#include <cstdint>
#include <optional>
#include <string>

namespace atb::types {

struct AuthHttpError {
  uint16_t status = 0;
  std::string message;
  std::optional<std::string> code;

  // The message alone.
  std::string to_string() const { return message; }
  // AuthHttpError { status: 401, message: "...", code: Some("...") }
  std::string debug_string() const;
};

}  // namespace atb::types
