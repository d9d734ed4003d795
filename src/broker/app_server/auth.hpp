#pragma once
// The agent server's credentials, read once from the environment, and the
// Authorization header they give a request.

#include <optional>
#include <string>

#include "net/http_client.hpp"

namespace atb::app_server {

inline constexpr const char* kAuthTypeVar = "AGENT_TRELLAN_APP_SERVER_AUTH_TYPE";
inline constexpr const char* kAuthTokenVar = "AGENT_TRELLAN_APP_SERVER_AUTH_TOKEN";
inline constexpr const char* kAuthUsernameVar = "AGENT_TRELLAN_APP_SERVER_AUTH_USERNAME";
inline constexpr const char* kAuthPasswordVar = "AGENT_TRELLAN_APP_SERVER_AUTH_PASSWORD";

struct AppServerAuth {
  std::string type;  // trimmed, ASCII lower-case; never empty or "none"
  std::optional<std::string> token;
  std::optional<std::string> username;
  std::optional<std::string> password;
};

// None when the type is absent, blank or "none"; the credentials as found.
std::optional<AppServerAuth> app_server_auth_from_env();

// A request on its way out; one that cannot be built carries the reason and
// is never sent.
struct AppServerRequest {
  net::HttpRequest http;
  std::optional<std::string> construction_error;
};

// Basic with a user name and a password (either may be empty), Bearer with a
// token that is not blank (sent untrimmed); nothing otherwise. A token that
// cannot stand in a header turns the request into a failed one.
void apply_app_server_auth(AppServerRequest& request, const std::optional<AppServerAuth>& auth);

}  // namespace atb::app_server
