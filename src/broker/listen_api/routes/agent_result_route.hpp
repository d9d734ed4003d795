#pragma once
// POST /api/agent-result: an agent hands in its structured result, with the
// result token it was given as its only credential.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "broker/listen_api/extractors.hpp"
#include "broker/listen_api/router.hpp"

namespace atb::listen_api::routes {

// The first x-agent-result-token header when usable and not blank, else the
// bearer token of the first authorization header; usable values hold only
// visible ASCII, spaces and tabs.
std::optional<std::string> result_token(const HttpRequest& request);

// The request (reply sender empty), or the 400 refusal when no data is given.
Extracted<runtime::api_request::AgentResult> agent_result_from_body(std::string token,
                                                                    const nlohmann::json& body);

boost::asio::awaitable<RouteOutcome> agent_result_handler(const ApiState& state, HttpRequest request);

}  // namespace atb::listen_api::routes
