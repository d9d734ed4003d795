/*
 * Renders the error on one line for diagnostics, quoting its texts with debug_quoted so that line
 * breaks inside them appear escaped.
 */
#include "broker/types/auth_http_error.hpp"

#include "broker/types/debug_text.hpp"

namespace atb::types {

std::string AuthHttpError::debug_string() const {
  std::string out = "AuthHttpError { status: " + std::to_string(status) +
                    ", message: " + debug_quoted(message) + ", code: ";
  out += code ? "Some(" + debug_quoted(*code) + ")" : std::string("None");
  out += " }";
  return out;
}

}  // namespace atb::types
