#pragma once
// Reading a request's path parameters, query, JSON body and WebSocket
// upgrade, with the plain-text rejections clients see when one fails.
// A handler runs its extractors in its route's order and answers the first
// rejection unchanged.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "broker/listen_api/http_types.hpp"
#include "broker/types/api_bodies.hpp"

namespace atb::listen_api {

// The value, or the answer that refuses the request.
template <class T>
using Extracted = std::variant<T, HttpResponse>;

template <class T>
bool rejected(const Extracted<T>& e) {
  return std::holds_alternative<HttpResponse>(e);
}
template <class T>
HttpResponse rejection(Extracted<T>&& e) {
  return std::get<HttpResponse>(std::move(e));
}
template <class T>
T extracted(Extracted<T>&& e) {
  return std::get<T>(std::move(e));
}

// application/json or application/<anything>+json, parameters allowed.
bool is_json_content_type(std::string_view value);

// 415 "Expected request with `Content-Type: application/json`" unless the
// request's Content-Type is JSON.
std::optional<HttpResponse> json_content_type_rejection(const HttpRequest& request);

// 400 "Failed to parse the request body as JSON: ..." (syntax) or 422
// "Failed to deserialize the JSON body into the target type: ..." (content).
HttpResponse json_body_rejection(const types::ApiReadError& error);
// 400 "Failed to deserialize query string: ...".
HttpResponse query_rejection(const types::ApiReadError& error);

// Any JSON value (content type checked, then syntax; empty and trailing
// data refused).
Extracted<nlohmann::json> json_value_body(const HttpRequest& request);

// A typed body through its reader from types/api_bodies.hpp, e.g.
//   auto body = json_body(request, types::send_input_body_extract);
template <class T>
Extracted<T> json_body(const HttpRequest& request, types::ApiRead<T> (*read)(std::string_view)) {
  if (auto refused = json_content_type_rejection(request)) return std::move(*refused);
  auto r = read(request.body);
  if (auto* e = std::get_if<types::ApiReadError>(&r)) return json_body_rejection(*e);
  return std::get<T>(std::move(r));
}

// A typed query through its reader, e.g.
//   auto q = query_params(request, types::snapshot_query_extract);
template <class T>
Extracted<T> query_params(const HttpRequest& request, types::ApiRead<T> (*read)(std::string_view)) {
  auto r = read(request.query());
  if (auto* e = std::get_if<types::ApiReadError>(&r)) return query_rejection(*e);
  return std::get<T>(std::move(r));
}

// Percent-decodes the request's raw path parameters in place; 400
// "Invalid URL: ..." when one does not decode to UTF-8. The router does this
// before every handler except those registered with decode_path = false.
std::optional<HttpResponse> decode_path_params(HttpRequest& request);

// The checks a WebSocket route runs first: 405 "Request method must be
// `GET`", the header checks (400), then 426 for HTTP/1.0.
std::optional<HttpResponse> websocket_upgrade_rejection(const HttpRequest& request);

}  // namespace atb::listen_api
