#pragma once
// POST /api/spawn: the spawn options picked key by key out of a JSON body,
// the refusals the route makes itself, and the answer shapes.

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include "broker/listen_api/extractors.hpp"
#include "broker/listen_api/router.hpp"

namespace atb::listen_api::routes {

// The request to forward (its reply sender still empty), or the 400 refusal:
// harnessId first, then a harness configuration that does not read, then a missing name.
Extracted<runtime::api_request::Spawn> spawn_request_from_body(const nlohmann::json& body);

boost::asio::awaitable<HttpResponse> spawn_request_from_json(
    net::Sender<runtime::ListenApiRequest> request_tx, nlohmann::json body);

boost::asio::awaitable<RouteOutcome> spawn_agent_handler(ApiState state, HttpRequest request);

}  // namespace atb::listen_api::routes
