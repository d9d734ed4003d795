/*
 * Joins endpoint, encoded session id and optional suffix into one URL; only the id is encoded, so
 * the suffix must already be fit for a URL.
 */
#include "broker/app_server/session_url.hpp"

namespace atb::app_server {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

std::string app_server_session_url(std::string_view endpoint, std::string_view session_id,
                                   std::string_view suffix) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url(endpoint);
  url += "/session/";
  // Unsigned, so that c >> 4 stays within 0 to 15 as an index. A '/' (0x2F) gives "%2F", so the id
  // "a/b" stays one path segment, "a%2Fb".
  for (unsigned char c : session_id) {
    if (unreserved(c)) {
      url.push_back(static_cast<char>(c));
    } else {
      url.push_back('%');
      url.push_back(kHex[c >> 4]);
      url.push_back(kHex[c & 15]);
    }
  }
  if (!suffix.empty()) {
    url.push_back('/');
    url += suffix;
  }
  return url;
}

}  // namespace atb::app_server
