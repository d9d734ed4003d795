#pragma once
// Error mappings the routes share with the server side of the local API.
// Kept here until the server's own error-reply functions are merged in;
// then the routes use those and this file goes.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "broker/listen_api/routes/route_reply.hpp"
#include "broker/protocol/value_enums.hpp"
#include "broker/runtime/worker_call_error.hpp"

namespace atb::listen_api::routes {

// Status and code by the beginning of an error text.
std::pair<unsigned, std::string> classify_error_code(std::string_view text);
JsonReply worker_call_error_reply(const runtime::WorkerCallError& error);
// Trimmed, ASCII-lowered: "", "plain", "text" plain; "ansi" ansi; else none.
std::optional<protocol::SnapshotFormat> parse_snapshot_format(std::string_view text);
// The token of "Bearer <token>" (scheme in any ASCII case), trimmed; none otherwise.
std::optional<std::string> bearer_token(std::string_view header);

}  // namespace atb::listen_api::routes
