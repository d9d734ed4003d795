#pragma once
// POST /api/spawned/{name}/model: ask a running agent to switch its model.

#include <boost/asio/awaitable.hpp>

#include <string>

#include "broker/listen_api/extractors.hpp"
#include "broker/listen_api/router.hpp"

namespace atb::listen_api::routes {

// The trimmed model, or the 400 refusal. A control character is refused:
// the model travels inside a line to the worker, so a line break in it
// would end that line and start another of the client's choosing.
Extracted<std::string> checked_model(const std::string& model);

boost::asio::awaitable<RouteOutcome> set_agent_model_handler(const ApiState& state, HttpRequest request);

}  // namespace atb::listen_api::routes
