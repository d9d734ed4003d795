/*
 * Finds the service's REST and stream addresses from environment settings with fallbacks, and
 * recognizes workspace keys by their prefix.
 */
#include "vossmere/client/options.hpp"

#include "common/platform.hpp"
#include "common/unicode.hpp"

namespace vossmere {

std::string base_url_from_env() {
  if (auto v = atb::platform::env_var(kBaseUrlEnv)) return *v;
  if (auto v = atb::platform::env_var(kLegacyBaseUrlEnv)) return *v;
  return std::string(kDefaultBaseUrl);
}

std::string ws_url_from_env(std::string_view base_url) {
  // Returned as it stands; only the fallback is trimmed and has its scheme changed.
  if (auto v = atb::platform::env_var(kWsUrlEnv)) return *v;
  return http_to_ws_url(base_url);
}

std::string http_to_ws_url(std::string_view base_url) {
  std::string_view url = atb::unicode::trim(base_url);
  if (url.starts_with("https://")) return "wss://" + std::string(url.substr(8));
  if (url.starts_with("http://")) return "ws://" + std::string(url.substr(7));
  return std::string(url);
}

std::optional<std::string> parse_workspace_key(std::string_view key) {
  std::string_view trimmed = atb::unicode::trim(key);
  // The prefix alone passes; nothing after it is checked.
  if (trimmed.size() < kWorkspaceKeyPrefix.size() || !trimmed.starts_with(kWorkspaceKeyPrefix))
    return std::nullopt;
  return std::string(trimmed);
}

}  // namespace vossmere
