#pragma once
// Keeps secrets carried in URLs out of logs and error texts.

#include <string>
#include <string_view>

namespace atb::net {

// Replaces the value of every secret-bearing query pair ("token", "api_key",
// "key", "access_token", "secret", "password" ..., compared without regard to
// case) and any password in the user-info part with "REDACTED". Works on a
// bare URL and on a text that has URLs inside it; everything else is kept.
std::string redact_url(std::string_view text);

// True when `name` (a query key) is treated as secret by redact_url.
bool is_secret_query_key(std::string_view name);

}  // namespace atb::net
