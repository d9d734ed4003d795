#pragma once
// POST /api/spawn: the spawn options picked key by key out of a JSON body,
// the refusals the route makes itself, and the answer shapes.

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <string>
#include <variant>

#include "broker/listen_api/extractors.hpp"
#include "broker/listen_api/router.hpp"

namespace atb::listen_api::routes {

// The spawn options of a JSON object (its reply sender still empty), or the
// refusal text: harnessId first, then a harness configuration that does not
// read, then a missing name. Also read for a parent's spawn_agent request.
std::variant<runtime::api_request::Spawn, std::string> read_spawn_body(const nlohmann::json& body);

// The same, with a refusal as the route's 400 answer.
Extracted<runtime::api_request::Spawn> spawn_request_from_body(const nlohmann::json& body);

boost::asio::awaitable<HttpResponse> spawn_request_from_json(
    net::Sender<runtime::ListenApiRequest> request_tx, nlohmann::json body);

boost::asio::awaitable<RouteOutcome> spawn_agent_handler(const ApiState& state, HttpRequest request);

}  // namespace atb::listen_api::routes
