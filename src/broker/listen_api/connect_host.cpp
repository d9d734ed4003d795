/*
 * Turns the host a server binds to into one that fits in a URL, with IPv6 literals in brackets.
 */
#include "broker/listen_api/connect_host.hpp"

#include <arpa/inet.h>

#include "common/unicode.hpp"

namespace atb::listen_api {

std::string connect_host_for_bind(std::string_view bind_host, bool bound_is_v6) {
  std::string host(unicode::trim(bind_host));
  // Brackets come off first so that the comparisons see the bare address: "[::]" becomes "::",
  // then "::1", and is returned as "[::1]".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "0.0.0.0")
    host = "127.0.0.1";
  else if (host == "::")
    host = "::1";
  else if (host.empty())
    host = bound_is_v6 ? "::1" : "127.0.0.1";
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return "[" + host + "]";
  return host;
}

// Wildcards stay as they are here: "::" gives "[::]", not the loopback address.
std::string url_host_for_bind(std::string_view bind_host) {
  std::string host(bind_host);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return "[" + host + "]";
  return host;
}

}  // namespace atb::listen_api
