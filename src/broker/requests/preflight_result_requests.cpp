// Announced agents registered at the service in the background, and the
// results agents post back with the token they were given at spawn.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "broker/delivery/pending_deliveries.hpp"
#include "broker/requests/request_kinds.hpp"
#include "broker/loop_messages/io.hpp"
#include "broker/loop_state/loop_state.hpp"
#include "broker/service/posting.hpp"
#include "net/strand.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::requests {

namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;

constexpr std::chrono::seconds kPreflightLimit{30};

// One registration, abandoned when the limit passes first; the outcome is
// of no interest to anyone.
asio::awaitable<void> run_preflight_call(service::WorkspaceServiceClient client, std::string name,
                                         std::string cli) {
  auto registering =
      service::request_vossmere_spawn_within(std::move(client), std::move(name), std::move(cli), kPreflightLimit);
  (void)co_await std::move(registering);
}

}  // namespace

Task carry_out(api::Preflight& r, BrokerLoopState& state) {
  (void)r.reply.send(runtime::ApiReply(Json{{"queued", r.agents.size()}}));
  auto ex = co_await asio::this_coro::executor;
  for (auto& agent : r.agents)
    asio::co_spawn(net::own_strand(ex), run_preflight_call(state.service_client, std::move(agent.name), std::move(agent.cli)),
                   asio::detached);
}

Task carry_out(api::AgentResult& r, BrokerLoopState& state) {
  auto it = state.result_tokens.find(r.result_token);
  if (it == state.result_tokens.end() || (r.name && *r.name != it->second)) {
    (void)r.reply.send(runtime::ResultTokenRefused{});
    co_return;
  }
  const std::string name = it->second;
  const std::string result_id = new_prefixed_id("ar_");
  Json event = {{"kind", "agent_result"}, {"name", name},
                {"result_id", result_id}, {"data", std::move(r.data)},
                {"final", r.final},       {"metadata", r.metadata ? std::move(*r.metadata) : Json(nullptr)}};
  auto emitting = runtime::emit_event_frame(state.api_events, std::move(event));
  (void)co_await std::move(emitting);
  (void)r.reply.send(
      runtime::AgentResultReply(Json{{"name", name}, {"result_id", result_id}, {"success", true}}));
}

}  // namespace atb::requests
