#pragma once
// The service client record and the building of its requests. One record
// acts for a workspace (its API key) or as an agent (its token); copies share
// one HTTP client and its connection pool.

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vossmere/client/error.hpp"
#include "vossmere/client/options.hpp"

namespace atb::net {
class HttpClient;
struct HttpRequest;
}  // namespace atb::net

namespace vossmere {

struct VossMere {
  std::string api_key;
  std::string base_url;
  std::string origin_surface;
  std::string origin_client;
  std::string origin_version;
  std::shared_ptr<atb::net::HttpClient> http;
  // The request loop's waits after server errors (the default table, scaled
  // by ClientOptions::retry_wait_scale).
  std::array<std::chrono::milliseconds, 3> retry_waits{};
  double retry_wait_scale = 1.0;
  // Total limit of each request (ClientOptions::request_timeout).
  std::chrono::milliseconds request_timeout = kRequestTimeout;
  std::optional<std::string> ca_file;
};

// Fails with InvalidResponse "VossMere api_key is required" when the key is
// blank; the key itself is kept untrimmed.
VossResult<VossMere> new_vossmere_client(std::string api_key,
                                         std::optional<std::string> base_url = std::nullopt);
// Fills the defaults and makes an HTTP client with the 30-second total limit.
VossResult<VossMere> build_http_client(ClientOptions options);
// Same settings, another key, an HTTP client of its own. The key is not checked.
VossResult<VossMere> vossmere_client_from_key(const VossMere& templ, std::string key);

// A request ready to send, or the reason it cannot be sent (reported as Http
// when sent; nothing reaches the network then).
struct BuiltRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::optional<std::string> failure;
};

// Authorization, X-SDK-Version, the three origin headers, then the optional
// Idempotency-Key and extra headers, appended in that order.
BuiltRequest build_request(const VossMere& client, std::string method, std::string url,
                           const RequestOptions* options = nullptr);

// Adds form-encoded query pairs to the request's URL.
void add_query(BuiltRequest& request, const std::vector<std::pair<std::string, std::string>>& query);
// Sets the body and "Content-Type: application/json" unless one is present.
void add_json_body(BuiltRequest& request, std::string json_text);

// The request as the HTTP client takes it.
atb::net::HttpRequest to_http_request(BuiltRequest request);

// Percent-encodes a path segment: ASCII letters, digits and "-._~" stay,
// every other byte becomes "%XX" (upper-case hexadecimal).
std::string encode_path_segment(std::string_view value);

}  // namespace vossmere
