#include "broker/requests/agent_upkeep.hpp"

#include "broker/runtime/loop_state.hpp"

namespace atb::requests {

void note_agent_spawned(runtime::BrokerLoopState&, const std::string&, const worker::SpawnInputs&,
                        const std::optional<std::string>&) {}

void note_agent_released(runtime::BrokerLoopState&, const std::string&) {}

}  // namespace atb::requests
