#pragma once
// The API key every protected path must present, in "x-api-key" or as a
// bearer token in "authorization". Headers only: no query or cookie form.

#include <optional>
#include <string>
#include <string_view>

#include "broker/listen_api/http_types.hpp"

namespace atb::listen_api {

// The token of an "authorization" value: "bearer" in any ASCII case, white
// space, then the rest trimmed; none when the rest is empty.
std::optional<std::string> bearer_token(std::string_view value);

// The first value of the header when every byte is a tab or in 32..126;
// none otherwise (a header with other bytes counts as absent).
std::optional<std::string> visible_ascii_header(const HttpRequest& request, std::string_view name);

// The token the request presents, by the headers' order of precedence.
std::optional<std::string> presented_api_key(const HttpRequest& request);

// True when the request may pass: no key configured, or the presented token
// equals the key byte for byte (compared in constant time).
bool require_api_key(const std::optional<std::string>& api_key, const HttpRequest& request);

// The 401 body: {"error":{"code":"unauthorized",...}}.
std::string unauthorized_response();
HttpResponse unauthorized_http_response();

}  // namespace atb::listen_api
