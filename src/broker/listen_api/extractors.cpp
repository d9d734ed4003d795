/*
 * Checks and decodes parts of an HTTP request: the JSON content type and body, the path parameters
 * and the WebSocket upgrade headers. The checks that return an optional give the finished error
 * response, and nullopt means the request may go on; json_value_body returns either the parsed
 * value or such a response.
 */
#include "broker/listen_api/extractors.hpp"

#include "common/unicode.hpp"
#include "json/json.hpp"

namespace atb::listen_api {

namespace {

// Strips spaces and tabs only; the result is a view into the caller's text, which must outlive it.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_token_text(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c <= 32 || c >= 127 ||
        std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  return true;
}

// True when the comma-separated header value lists `token` (ASCII case ignored).
bool lists_token(std::string_view value, std::string_view token) {
  while (true) {
    auto comma = value.find(',');
    // For the last item `comma` is npos and substr takes the rest. "keep-alive, Upgrade" is
    // compared as "keep-alive", then as "Upgrade", which matches "upgrade".
    if (unicode::equals_ignore_ascii_case(trim_ascii(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Malformed or cut-off escapes are kept as they stand: "a%2Fb" gives "a/b", while "%zz" and a
// final "%4" stay unchanged. A '+' is not turned into a space.
std::string percent_decode(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size()) {
      int hi = hex_value(raw[i + 1]);
      int lo = hex_value(raw[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(raw[i]);
  }
  return out;
}

}  // namespace

bool is_json_content_type(std::string_view value) {
  // Parameters are cut off first, so "application/json; charset=utf-8" is judged as
  // "application/json".
  std::string_view essence = trim_ascii(value.substr(0, value.find(';')));
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = essence.substr(0, slash);
  std::string_view subtype = essence.substr(slash + 1);
  if (!is_token_text(type) || !is_token_text(subtype)) return false;
  if (!unicode::equals_ignore_ascii_case(type, "application")) return false;
  if (unicode::equals_ignore_ascii_case(subtype, "json")) return true;
  // Something must precede the suffix: "problem+json" passes, a bare "+json" does not.
  return subtype.size() > 5 && unicode::equals_ignore_ascii_case(subtype.substr(subtype.size() - 5), "+json");
}

std::optional<HttpResponse> json_content_type_rejection(const HttpRequest& request) {
  auto ct = request.header("content-type");
  if (ct && is_json_content_type(*ct)) return std::nullopt;
  return HttpResponse::text(415, "Expected request with `Content-Type: application/json`");
}

HttpResponse json_body_rejection(const types::ApiReadError& error) {
  if (error.kind == types::ApiReadErrorKind::Syntax)
    return HttpResponse::text(400, "Failed to parse the request body as JSON: " + error.to_string());
  return HttpResponse::text(422,
                            "Failed to deserialize the JSON body into the target type: " + error.to_string());
}

HttpResponse query_rejection(const types::ApiReadError& error) {
  return HttpResponse::text(400, "Failed to deserialize query string: " + error.to_string());
}

Extracted<nlohmann::json> json_value_body(const HttpRequest& request) {
  if (auto refused = json_content_type_rejection(request)) return std::move(*refused);
  auto parsed = json::json_value_from_slice(request.body);
  if (parsed) return std::move(parsed).value();
  // The parser's message decides the status: 400 for malformed JSON, 422 for any other parse
  // error.
  const auto kind = json::is_syntax_message(parsed.error().message) ? types::ApiReadErrorKind::Syntax
                                                                    : types::ApiReadErrorKind::Content;
  return json_body_rejection(types::ApiReadError{kind, {}, parsed.error()});
}

// Decodes in place, so it must run once per request: a second pass would turn "%2541", already
// decoded to "%41", into "A". On a rejection the parameters before the bad one are already
// rewritten.
std::optional<HttpResponse> decode_path_params(HttpRequest& request) {
  for (auto& [name, value] : request.params) {
    std::string decoded = percent_decode(value);
    // Escapes can produce bytes that are not UTF-8, such as "%FF"; the answer quotes them through
    // the lossy decoder so that its own text stays valid.
    if (!unicode::is_valid_utf8(decoded))
      return HttpResponse::text(400, "Invalid URL: Cannot parse `" + name + "` with value `" +
                                         unicode::decode_utf8_lossy(decoded) + "` to a `String`");
    value = std::move(decoded);
  }
  return std::nullopt;
}

// The first failed check decides the answer. The version comes last, so a request with version 10
// gets 426 only when its method and headers are all in order.
std::optional<HttpResponse> websocket_upgrade_rejection(const HttpRequest& request) {
  if (request.method != "GET") return HttpResponse::text(405, "Request method must be `GET`");
  auto connection = request.header("connection");
  if (!connection || !lists_token(*connection, "upgrade"))
    return HttpResponse::text(400, "Connection header did not include 'upgrade'");
  auto upgrade = request.header("upgrade");
  // Unlike Connection, this header is not split at commas: its whole trimmed value must be
  // "websocket".
  if (!upgrade || !unicode::equals_ignore_ascii_case(trim_ascii(*upgrade), "websocket"))
    return HttpResponse::text(400, "`Upgrade` header did not include 'websocket'");
  if (!request.header("sec-websocket-key"))
    return HttpResponse::text(400, "`Sec-WebSocket-Key` header missing");
  auto version = request.header("sec-websocket-version");
  if (!version || trim_ascii(*version) != "13")
    return HttpResponse::text(400, "`Sec-WebSocket-Version` header did not include '13'");
  if (request.version < 11)
    return HttpResponse::text(426,
                              "WebSocket request couldn't be upgraded since no upgrade state was present");
  return std::nullopt;
}

}  // namespace atb::listen_api
