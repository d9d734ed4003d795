/*
 * Builds errors through one factory per kind and renders them as text by kind. The factories fill
 * the same four private fields, leaving those a kind does not use empty or 0. URL and WebSocket
 * texts pass through redact_url on the way in, so later readers need no redaction of their own.
 */
#include "vossmere/client/error.hpp"

#include "net/redact.hpp"
#include "net/websocket_client.hpp"

namespace vossmere {

VossmereError VossmereError::api(std::string code, std::string message, std::uint16_t status) {
  return VossmereError(Kind::Api, std::move(code), std::move(message), status);
}
VossmereError VossmereError::http(std::string detail) {
  return VossmereError(Kind::Http, {}, std::move(detail), 0);
}
VossmereError VossmereError::json(std::string detail) {
  return VossmereError(Kind::Json, {}, std::move(detail), 0);
}
VossmereError VossmereError::url(std::string detail) {
  // Redacted before it is stored, so message(), detail() and to_string() all work from the
  // redacted text.
  return VossmereError(Kind::Url, {}, atb::net::redact_url(detail), 0);
}
VossmereError VossmereError::websocket(std::string detail) {
  // The stream URL carries the workspace key; keep it out of the text.
  return VossmereError(Kind::WebSocket, {}, atb::net::redact_url(detail), 0);
}
VossmereError VossmereError::invalid_response(std::string detail) {
  return VossmereError(Kind::InvalidResponse, {}, std::move(detail), 0);
}
VossmereError VossmereError::not_connected() {
  return VossmereError(Kind::NotConnected, {}, {}, 0);
}

std::string VossmereError::to_string() const {
  switch (kind_) {
    case Kind::Api:
      // The HTTP status is left out of the text; callers that need it use status().
      return "API error (" + code_ + "): " + message_;
    case Kind::Http:
      return "HTTP error: " + message_;
    case Kind::Json:
      return "JSON error: " + message_;
    case Kind::Url:
      return "URL error: " + message_;
    case Kind::WebSocket:
      return "WebSocket error: " + message_;
    case Kind::InvalidResponse:
      return "Invalid response: " + message_;
    case Kind::NotConnected:
      return "WebSocket not connected. Call connect() first.";
  }
  return message_;
}

VossmereError box_ws_error(const atb::net::WsError& error) {
  // Goes through the factory so that the client's message is redacted too.
  return VossmereError::websocket(error.message);
}

}  // namespace vossmere
