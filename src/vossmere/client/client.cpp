/*
 * Turns options into a client record, and strings into requests ready to send. The other two
 * factories end in build_http_client, which creates the HTTP client last and returns an error in
 * place of the record if that throws. A request starts in build_request, is changed in place by
 * add_query and add_json_body, and is consumed by to_http_request. A bad URL does not stop this
 * chain; it travels along in the failure field.
 */
#include "vossmere/client/client.hpp"

#include <boost/url/parse.hpp>

#include <cmath>
#include <exception>

#include "common/unicode.hpp"
#include "net/http_client.hpp"

namespace vossmere {

namespace {

std::array<std::chrono::milliseconds, 3> scaled_waits(double scale) {
  std::array<std::chrono::milliseconds, 3> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    double ms = static_cast<double>(kDefaultRetryWaits[i].count()) * (scale < 0 ? 0.0 : scale);
    out[i] = std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(ms)));
  }
  return out;
}

// application/x-www-form-urlencoded: space becomes "+".
std::string form_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: with a signed char, bytes from 0x80 up would give a negative index
  // into kHex.
  for (unsigned char c : value) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace

VossResult<VossMere> new_vossmere_client(std::string api_key, std::optional<std::string> base_url) {
  // Trimming serves this check alone; the key goes on as given.
  if (atb::unicode::trim(api_key).empty()) return VossmereError::invalid_response(kApiKeyRequired);
  ClientOptions options;
  options.api_key = std::move(api_key);
  options.base_url = std::move(base_url);
  return build_http_client(std::move(options));
}

VossResult<VossMere> build_http_client(ClientOptions options) {
  VossMere client;
  client.api_key = std::move(options.api_key);
  // Only an absent option takes the default. An empty string counts as given and is kept.
  client.base_url = options.base_url ? std::move(*options.base_url) : std::string(kDefaultBaseUrl);
  client.origin_surface =
      options.origin_surface ? std::move(*options.origin_surface) : std::string(kDefaultOriginSurface);
  client.origin_client =
      options.origin_client ? std::move(*options.origin_client) : std::string(kDefaultOriginClient);
  client.origin_version =
      options.origin_version ? std::move(*options.origin_version) : std::string(kSdkVersion);
  client.retry_wait_scale = options.retry_wait_scale;
  client.retry_waits = scaled_waits(options.retry_wait_scale);
  client.request_timeout = options.request_timeout;
  // Copied here because the options' own value is moved into the HTTP settings below, and
  // vossmere_client_from_key reads it from the record later.
  client.ca_file = options.ca_file;
  try {
    atb::net::HttpClientOptions http;
    http.default_timeout = options.request_timeout;
    http.ca_file = std::move(options.ca_file);
    client.http = atb::net::HttpClient::create(std::move(http));
  } catch (const std::exception& e) {
    return VossmereError::http(e.what());
  }
  return client;
}

VossResult<VossMere> vossmere_client_from_key(const VossMere& templ, std::string key) {
  ClientOptions options;
  options.api_key = std::move(key);
  options.base_url = templ.base_url;
  options.origin_surface = templ.origin_surface;
  options.origin_client = templ.origin_client;
  options.origin_version = templ.origin_version;
  // The scale is passed on, not the computed waits, so build_http_client derives them again from
  // the default table. Changes made directly to the template's retry_waits are not carried over.
  options.retry_wait_scale = templ.retry_wait_scale;
  options.request_timeout = templ.request_timeout;
  options.ca_file = templ.ca_file;
  return build_http_client(std::move(options));
}

BuiltRequest build_request(const VossMere& client, std::string method, std::string url,
                           const RequestOptions* options) {
  BuiltRequest r;
  r.method = std::move(method);
  // Parsed before the string is moved into the request. On failure the URL and headers are still
  // filled in, so the later steps work on the request as usual.
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) r.failure = "invalid URL: " + parsed.error().message();
  r.url = std::move(url);
  r.headers.emplace_back("Authorization", "Bearer " + client.api_key);
  r.headers.emplace_back("X-SDK-Version", std::string(kSdkVersion));
  r.headers.emplace_back("X-Vossmere-Origin-Surface", client.origin_surface);
  r.headers.emplace_back("X-Vossmere-Origin-Client", client.origin_client);
  r.headers.emplace_back("X-Vossmere-Origin-Version", client.origin_version);
  if (options) {
    if (options->idempotency_key) r.headers.emplace_back("Idempotency-Key", *options->idempotency_key);
    // Appended without looking for duplicates: an extra header named like one above is added
    // beside it and does not replace it.
    if (options->headers) {
      for (const auto& h : *options->headers) r.headers.push_back(h);
    }
  }
  return r;
}

void add_query(BuiltRequest& request, const std::vector<std::pair<std::string, std::string>>& query) {
  if (query.empty()) return;
  // The fragment is cut off first and put back at the end, since a query must come before it.
  // Adding k = "b c" to "/a?x=1#f" gives "/a?x=1&k=b+c#f".
  auto hash = request.url.find('#');
  std::string fragment;
  if (hash != std::string::npos) {
    fragment = request.url.substr(hash);
    request.url.resize(hash);
  }
  auto question = request.url.find('?');
  if (question == std::string::npos) {
    // A URL that already ends in "?" or "&" needs no further separator.
    request.url.push_back('?');
  } else if (question + 1 < request.url.size() && request.url.back() != '&') {
    request.url.push_back('&');
  }
  bool first = true;
  for (const auto& [k, v] : query) {
    if (!first) request.url.push_back('&');
    first = false;
    request.url += form_encode(k);
    request.url.push_back('=');
    request.url += form_encode(v);
  }
  request.url += fragment;
}

void add_json_body(BuiltRequest& request, std::string json_text) {
  bool has_type = false;
  for (const auto& [name, value] : request.headers) {
    // The length test skips lower-casing names that cannot match. Extra headers from build_request
    // are already in the list, so a content type given there wins.
    if (name.size() == 12 && atb::unicode::to_ascii_lower(name) == "content-type") has_type = true;
  }
  if (!has_type) request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(json_text);
}

// Takes over the strings of the request. The failure field has no place in the result, so it must
// be looked at before this call.
atb::net::HttpRequest to_http_request(BuiltRequest request) {
  atb::net::HttpRequest out;
  out.method = std::move(request.method);
  out.url = std::move(request.url);
  out.headers.reserve(request.headers.size());
  for (auto& [name, value] : request.headers) out.headers.push_back({std::move(name), std::move(value)});
  out.body = std::move(request.body);
  return out;
}

std::string encode_path_segment(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      // A slash becomes "%2F", so a value containing one stays a single segment. Unlike
      // form_encode, a space becomes "%20" and "~" is kept.
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace vossmere
