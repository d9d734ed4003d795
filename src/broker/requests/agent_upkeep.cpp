#include "broker/requests/agent_upkeep.hpp"

#include "broker/loop_state/loop_state.hpp"
#include "broker/loop_state/restart.hpp"

namespace atb::requests {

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
