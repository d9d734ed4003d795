#pragma once
// Standard reason phrases of HTTP status codes, for messages that name a status.

#include <optional>
#include <string>
#include <string_view>

namespace atb::net {

// The registered phrase ("Not Found" for 404), or none for an unassigned number.
std::optional<std::string_view> http_reason_phrase(int status);

// "404 Not Found"; "599 <unknown status code>" for a number without a phrase.
std::string http_status_text(int status);

}  // namespace atb::net
