#pragma once
// The service client's settings: the deployment constants, the options a
// client is made from, and where the program finds the service (REST base URL
// and stream URL) in the environment.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vossmere {

// The service's default REST gateway (https, no trailing slash).
inline constexpr std::string_view kDefaultBaseUrl = "https://api.vossmere.dev";
// Every workspace key begins with these three characters.
inline constexpr std::string_view kWorkspaceKeyPrefix = "vm_";
// The client library's own label, sent as "X-Vossmere-Origin-Client" (19 characters).
inline constexpr std::string_view kDefaultOriginClient = "vossmere-cpp-client";
// The SDK version sent as "X-SDK-Version" and the default origin version.
inline constexpr std::string_view kSdkVersion = "2.0.0";
inline constexpr std::string_view kDefaultOriginSurface = "sdk";

// Environment settings that point the program at another deployment.
inline constexpr const char* kBaseUrlEnv = "VOSSMERE_BASE_URL";
inline constexpr const char* kLegacyBaseUrlEnv = "TRELLAN_BASE_URL";
inline constexpr const char* kWsUrlEnv = "VOSSMERE_WS_URL";

// Total limit of one request, from connecting to the last byte of the answer.
inline constexpr std::chrono::milliseconds kRequestTimeout{30000};

// The waits of the request loop after a server error, one per attempt.
inline constexpr std::chrono::milliseconds kDefaultRetryWaits[] = {
    std::chrono::milliseconds(200), std::chrono::milliseconds(400), std::chrono::milliseconds(800)};

struct ClientOptions {
  std::string api_key;
  std::optional<std::string> base_url;
  std::optional<std::string> origin_surface;
  std::optional<std::string> origin_client;
  std::optional<std::string> origin_version;
  // Test hooks: each wait of the request loop is multiplied by this factor
  // (1 in production), the total limit of a request may be shortened, and a
  // private trust store may replace the system one.
  double retry_wait_scale = 1.0;
  std::chrono::milliseconds request_timeout = kRequestTimeout;
  std::optional<std::string> ca_file;
};

// Per-request extras; no operation of the client passes any.
struct RequestOptions {
  std::optional<std::vector<std::pair<std::string, std::string>>> headers;
  std::optional<std::string> idempotency_key;
};

// REST base URL: VOSSMERE_BASE_URL, else TRELLAN_BASE_URL (each when set and
// valid UTF-8; used as given, an empty value counts as set), else the default.
std::string base_url_from_env();

// Stream URL: VOSSMERE_WS_URL when set and valid UTF-8 (as given), else the
// base URL through http_to_ws_url.
std::string ws_url_from_env(std::string_view base_url);

// Trimmed; "https://" becomes "wss://", "http://" becomes "ws://" (case-
// sensitive); anything else is returned trimmed and unchanged.
std::string http_to_ws_url(std::string_view base_url);

// The trimmed key when it is at least three characters long and begins with
// the workspace key prefix; nothing otherwise.
std::optional<std::string> parse_workspace_key(std::string_view key);

}  // namespace vossmere
