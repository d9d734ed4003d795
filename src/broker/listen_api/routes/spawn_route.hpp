#pragma once
// POST /api/spawn: the spawn options picked key by key out of a JSON body,
// the refusals the route makes itself, and the answer shapes.

#include <boost/asio/awaitable.hpp>

#include <variant>

#include <nlohmann/json.hpp>

#include "broker/listen_api/routes/forward.hpp"
#include "broker/listen_api/routes/route_reply.hpp"

namespace atb::listen_api::routes {

// The request to forward (reply sender still empty), or the 400 refusal.
std::variant<runtime::api_request::Spawn, JsonReply> spawn_request_from_body(const nlohmann::json& body);

boost::asio::awaitable<JsonReply> spawn_request_from_json(RequestSender tx, nlohmann::json body);

}  // namespace atb::listen_api::routes
