#pragma once
// DELETE /api/spawned/{name}: release one agent, with an optional reason.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "broker/listen_api/routes/forward.hpp"
#include "broker/listen_api/routes/route_reply.hpp"

namespace atb::listen_api::routes {

// A string `reason` of an object body; none in every other case.
std::optional<std::string> release_reason(const std::optional<nlohmann::json>& body);

// `body` is absent when the request had no Content-Type.
boost::asio::awaitable<JsonReply> release_agent(RequestSender tx, std::string name,
                                                std::optional<nlohmann::json> body);

}  // namespace atb::listen_api::routes
