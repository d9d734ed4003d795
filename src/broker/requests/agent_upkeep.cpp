/*
 * Keeps the loop's per-agent records in step with starts and releases, and sends an agent's
 * offline notice without holding up the main loop. A start adds to the statistics and, given a
 * restart policy, leaves a restart entry built from the start's own inputs; a release removes that
 * entry. The notice runs as a detached coroutine that owns its client, its name and a hold on that
 * name. The hold is taken before the coroutine is spawned and freed once the race between notice
 * and timer is decided.
 */
#include "broker/requests/agent_upkeep.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "broker/loop_state/loop_state.hpp"
#include "broker/loop_state/restart.hpp"
#include "broker/service/agent_offline.hpp"
#include "common/log.hpp"
#include "net/strand.hpp"
#include "vossmere/client/registration.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::requests {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> tell_service_offline(service::WorkspaceServiceClient client, std::string name,
                                           worker::ReleasingNames::Hold hold) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer limit(ex, kExitNoticeLimit);
  auto marking = service::mark_agent_offline(client, name);
  // With as_tuple a cancelled wait ends with an error code as a value, not an exception, so a
  // notice that finishes first cancels the timer without a throw.
  auto expiry = limit.async_wait(asio::as_tuple(asio::use_awaitable));
  auto race = std::move(marking) || std::move(expiry);
  auto first = co_await std::move(race);
  // Index 0 is the notice, index 1 the timer: after 10 seconds the notice is cancelled and the
  // name leaves the client's registration cache, if it has one.
  if (first.index() == 1) {
    log::warn("trellan_broker::runtime::maintenance", "offline notice not done in time; going on without it",
              {log::field("name", name),
               log::field("limit_secs", static_cast<std::uint64_t>(kExitNoticeLimit.count()))});
    if (client.registration) vossmere::registration_cache_remove(*client.registration, name);
  }
  hold.free();
}

}  // namespace

void tell_service_offline_beside_loop(const asio::any_io_executor& executor, runtime::BrokerLoopState& state,
                                      const std::string& name) {
  tell_service_offline_beside_loop(executor, state, name, state.service_client);
}

void tell_service_offline_beside_loop(const asio::any_io_executor& executor, runtime::BrokerLoopState& state,
                                      const std::string& name, service::WorkspaceServiceClient client) {
  // Taken here and not in the coroutine, so the name is held by the time this call returns.
  auto hold = state.workers.releasing->hold(name);
  hold.worker_gone();
  asio::co_spawn(net::own_strand(executor), tell_service_offline(std::move(client), name, std::move(hold)),
                 asio::detached);
}

void note_agent_spawned(runtime::BrokerLoopState& state, const std::string& name,
                        const worker::SpawnInputs& inputs, const std::optional<std::string>& initial_task) {
  runtime::stats_on_spawned(state.agent_stats, name);
  if (!inputs.spec.restart_policy) return;
  runtime::RestartSpawnInputs again{inputs, initial_task};
  again.spawn.agent_token.reset();  // a restart registers the agent anew
  runtime::remember_restart_state(state.restart_states, name, std::move(again), inputs.skip_trellan_prompt,
                                  *inputs.spec.restart_policy);
}

void note_agent_released(runtime::BrokerLoopState& state, const std::string& name) {
  runtime::forget_restart_state(state.restart_states, name);
  runtime::upsert_agent_stats(state.agent_stats, name);
}

}  // namespace atb::requests
