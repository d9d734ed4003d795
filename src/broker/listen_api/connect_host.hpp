#pragma once
// The host clients should use for the address the API listens on.

#include <string>
#include <string_view>

namespace atb::listen_api {

// Trimmed, brackets removed, wildcards and the empty host mapped to
// loopback (by the bound family), IPv6 literals returned in brackets.
std::string connect_host_for_bind(std::string_view bind_host, bool bound_is_v6);

// The bind host as a URL's host: an IPv6 literal in brackets ("::" gives
// "[::]"), anything else verbatim.
std::string url_host_for_bind(std::string_view bind_host);

}  // namespace atb::listen_api
