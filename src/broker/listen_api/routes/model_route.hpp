#pragma once
// POST /api/spawned/{name}/model: ask a running agent to switch its model.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <variant>

#include "broker/listen_api/routes/forward.hpp"
#include "broker/listen_api/routes/route_reply.hpp"
#include "broker/types/api_bodies.hpp"

namespace atb::listen_api::routes {

// The trimmed model, or the 400 refusal. A control character is refused:
// the model travels inside a line to the worker, so a line break in it
// would end that line and start another of the client's choosing.
std::variant<std::string, JsonReply> checked_model(const std::string& model);

boost::asio::awaitable<JsonReply> set_agent_model(RequestSender tx, std::string name,
                                                  types::ListenApiSetModelPayload body);

}  // namespace atb::listen_api::routes
