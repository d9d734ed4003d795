#pragma once
// POST /api/agent-result: an agent hands in its structured result, with the
// result token it was given as its only credential.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "broker/listen_api/http_types.hpp"
#include "broker/listen_api/routes/forward.hpp"
#include "broker/listen_api/routes/route_reply.hpp"

namespace atb::listen_api::routes {

// The first x-agent-result-token header when usable, else the bearer token
// of the first authorization header; a usable value holds only visible
// ASCII, spaces and tabs.
std::optional<std::string> result_token(const HeaderList& headers);

// The request (reply sender empty), or the 400 refusal when no data is given.
std::variant<runtime::api_request::AgentResult, JsonReply> agent_result_from_body(std::string token,
                                                                                  const nlohmann::json& body);

JsonReply agent_result_reply(Forwarded<runtime::AgentResultReply> outcome);

boost::asio::awaitable<JsonReply> submit_agent_result(RequestSender tx, HeaderList headers,
                                                      nlohmann::json body);

}  // namespace atb::listen_api::routes
