#pragma once
// DELETE /api/spawned/{name}: release one agent, with an optional reason.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "broker/listen_api/extractors.hpp"
#include "broker/listen_api/router.hpp"

namespace atb::listen_api::routes {

// The body as its Content-Type decides: none without the header, a JSON
// value under a JSON type, a 415 or 400 refusal otherwise.
Extracted<std::optional<nlohmann::json>> optional_json_body(const HttpRequest& request);

// A string `reason` of an object body; none in every other case.
std::optional<std::string> release_reason(const std::optional<nlohmann::json>& body);

boost::asio::awaitable<RouteOutcome> release_agent_handler(const ApiState& state, HttpRequest request);

}  // namespace atb::listen_api::routes
