/*
 * Reads the credentials from the environment and turns them into an Authorization header on an
 * outgoing request. The reader settles the spelling of the type, so the second step can compare it
 * exactly. Credentials that do not fit their type leave the request as it was.
 */
#include "broker/app_server/auth.hpp"

#include "common/base64.hpp"

#include "common/platform.hpp"
#include "common/unicode.hpp"

namespace atb::app_server {

namespace {

// Visible characters, blanks and tabs; no other control character.
bool fits_header_value(std::string_view value) {
  // Read as unsigned so that UTF-8 bytes from 0x80 up pass; as negative signed values they would
  // count as control characters.
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

}  // namespace

std::optional<AppServerAuth> app_server_auth_from_env() {
  auto type = platform::env_var(kAuthTypeVar);
  if (!type) return std::nullopt;
  std::string normalised = unicode::to_ascii_lower(unicode::trim(*type));
  if (normalised.empty() || normalised == "none") return std::nullopt;
  return AppServerAuth{std::move(normalised), platform::env_var(kAuthTokenVar),
                       platform::env_var(kAuthUsernameVar), platform::env_var(kAuthPasswordVar)};
}

void apply_app_server_auth(AppServerRequest& request, const std::optional<AppServerAuth>& auth) {
  if (request.construction_error || !auth) return;
  std::string value;
  if (auth->type == "basic" && auth->username && auth->password) {
    // With both parts empty this encodes ":" and gives "Basic Og==".
    value = "Basic " + base64::encode(*auth->username + ":" + *auth->password);
  } else if (auth->type == "bearer" && auth->token && !unicode::is_blank(*auth->token)) {
    value = "Bearer " + *auth->token;
  } else {
    return;
  }
  // The value itself is never put into the error or a log.
  if (!fits_header_value(value)) {
    request.construction_error = "the authorization header value is not valid";
    return;
  }
  request.http.headers.push_back({"Authorization", std::move(value)});
}

}  // namespace atb::app_server
