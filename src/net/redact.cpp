/*
 * Copies text into a new string while replacing secrets with a fixed marker, in two passes.
 * redact_url first sends the input through redact_userinfo, which handles a password placed before
 * a host. It then scans that result one character at a time for query pairs and asks
 * is_secret_query_key about their names. ends_value decides in both passes where a piece of URL
 * stops, which lets URLs embedded in prose be handled.
 */
#include "net/redact.hpp"

#include <array>
#include <cctype>

namespace atb::net {

namespace {

constexpr std::string_view kRedacted = "REDACTED";

// Quotes, angle brackets, backticks and whitespace count as ends, so the text around an embedded
// URL survives: in "token=abc' failed" just abc is replaced.
bool ends_value(char c) {
  return c == '&' || c == '#' || c == ';' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`' ||
         std::isspace(static_cast<unsigned char>(c)) != 0;
}

bool key_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.' || c == '%';
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Redacts "user:password@" right after every "://".
std::string redact_userinfo(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    auto scheme_end = text.find("://", pos);
    if (scheme_end == std::string_view::npos) break;
    std::size_t auth_start = scheme_end + 3;
    std::size_t auth_end = auth_start;
    // The authority also stops at a slash or question mark, so an @ in the path or query is not
    // taken for user info.
    while (auth_end < text.size() && text[auth_end] != '/' && text[auth_end] != '?' &&
           text[auth_end] != '#' && !ends_value(text[auth_end]))
      ++auth_end;
    std::string_view authority = text.substr(auth_start, auth_end - auth_start);
    // The last @ is the separator, so a password holding one is covered whole: "u:a@b@host"
    // becomes "u:REDACTED@host".
    auto at = authority.rfind('@');
    out.append(text.substr(pos, auth_start - pos));
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      auto colon = userinfo.find(':');
      if (colon != std::string_view::npos) {
        out.append(userinfo.substr(0, colon + 1));
        out.append(kRedacted);
        out.append(authority.substr(at));
      } else {
        out.append(authority);
      }
    } else {
      out.append(authority);
    }
    // auth_end lies at least three characters past scheme_end, so the loop moves forward even when
    // the authority is empty.
    pos = auth_end;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

bool is_secret_query_key(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kSecretKeys = {
      "token",  "access_token", "refresh_token", "api_key",   "apikey",        "key",
      "secret", "password",     "auth",          "signature", "client_secret", "authorization"};
  auto k = lower(name);
  for (auto s : kSecretKeys)
    if (k == s) return true;
  return false;
}

std::string redact_url(std::string_view input) {
  std::string text = redact_userinfo(input);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    out.push_back(c);
    ++i;
    // Characters outside a query pair have already been copied as they are.
    if (c != '?' && c != '&') continue;
    // A query pair may start here: read its key.
    std::size_t key_start = i;
    while (i < text.size() && key_char(text[i])) ++i;
    std::string_view key(text.data() + key_start, i - key_start);
    out.append(key);
    // The character that stopped the key is left unread, so the outer loop still sees an & there
    // and starts the next pair.
    if (i >= text.size() || text[i] != '=' || !is_secret_query_key(key)) continue;
    out.push_back('=');
    ++i;
    std::size_t value_start = i;
    while (i < text.size() && !ends_value(text[i])) ++i;
    // An empty value gets no marker: "token=&a=1" comes out unchanged.
    if (i > value_start) out.append(kRedacted);
  }
  return out;
}

}  // namespace atb::net
