/*
 * Translates service errors into AuthError and classifies them. Only errors that are service
 * answers keep a status and code; the rest become plain text, so the rate-limit and rejected-key
 * tests return false for them.
 */
#include "broker/service/auth_error.hpp"

#include "common/unicode.hpp"

namespace atb::service {

AuthError into_auth_http_error(const vossmere::VossmereError& error) {
  if (!error.is_api()) return AuthError(Error(error.to_string()));
  types::AuthHttpError http;
  http.status = (error.status() >= 100 && error.status() <= 999) ? error.status() : 500;
  http.message = error.message();
  http.code = std::string(unicode::trim(error.code()));
  return AuthError(std::move(http));
}

bool is_already_exists_error(const vossmere::VossmereError& error) {
  if (!error.is_api()) return false;
  if (error.status() == 409) return true;
  const auto& code = error.code();
  if (code == "conflict" || code == "duplicate" || code == "name_taken" || code == "agent_already_exists")
    return true;
  // Last resort when status and code do not settle it: the text is lowered first, so "Workspace
  // Already Exists" matches too.
  std::string lower = error.message();
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower.find("already exists") != std::string::npos;
}

bool is_agent_token_invalid_code(std::string_view code) {
  auto t = unicode::trim(code);
  constexpr std::string_view want = "agent_token_invalid";
  // With equal lengths ensured, the loop can index both views with one counter.
  if (t.size() != want.size()) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want[i]) return false;
  }
  return true;
}

bool is_rate_limited_error(const AuthError& error) {
  return error.http() && error.http()->status == 429;
}

bool is_rejected_key_error(const AuthError& error) {
  return error.http() && (error.http()->status == 401 || error.http()->status == 403);
}

AuthResult<vossmere::VossMere> build_sdk_client(std::string api_key, std::string base_url) {
  auto client = vossmere::new_vossmere_client(std::move(api_key), std::move(base_url));
  // A construction failure carries no HTTP part, so callers do not take it for a rejected key.
  if (!client.ok()) return AuthError(Error(client.error().to_string()));
  return std::move(client).value();
}

}  // namespace atb::service
