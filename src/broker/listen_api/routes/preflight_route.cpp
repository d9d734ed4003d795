/*
 * Hands a list of agents to the loop as one request and waits for the loop's answer, which then
 * becomes the route's reply.
 */
#include "broker/listen_api/routes/preflight_route.hpp"

#include "broker/listen_api/routes/info_routes.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::listen_api::routes {

boost::asio::awaitable<JsonReply> preflight_agents(RequestSender tx, types::PreflightBody body) {
  // The captures are references into the coroutine frame, where body lives as a by-value
  // parameter, so they stay valid across the wait.
  auto make = [&](runtime::ApiReplySender reply) {
    runtime::api_request::Preflight r;
    // Name and cli are moved out of body, so a second run of make would find emptied entries.
    for (auto& entry : body.agents) r.agents.push_back({std::move(entry.name), std::move(entry.cli)});
    r.reply = std::move(reply);
    return runtime::ListenApiRequest(std::move(r));
  };
  auto forwarding = forward<runtime::ApiReply>(std::move(tx), make);
  auto outcome = co_await std::move(forwarding);
  co_return fixed_code_reply("preflight_error", std::move(outcome));
}

}  // namespace atb::listen_api::routes
