#pragma once
// What the maintenance tick keeps of each agent that a request starts or
// stops: its restart entry and its per-agent statistics.

#include <optional>
#include <string>

#include "broker/worker/worker_registry.hpp"

namespace atb::runtime {
struct BrokerLoopState;
}

namespace atb::requests {

// After a successful start: the spawn is counted, and an agent with a
// restart policy gets its restart entry.
void note_agent_spawned(runtime::BrokerLoopState& state, const std::string& name,
                        const worker::SpawnInputs& inputs, const std::optional<std::string>& initial_task);
// Before the worker is stopped: the restart entry goes, the release is counted.
void note_agent_released(runtime::BrokerLoopState& state, const std::string& name);

}  // namespace atb::requests
