#pragma once
// What the maintenance tick keeps of each agent that a request starts or
// stops: its restart entry and its per-agent statistics.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "broker/service/session.hpp"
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

// An agent's offline notice at the service when no release task sends it
// (an agent given up after its exit, one released before its worker
// started): beside the loop, on a strand of its own that owns the race, cut
// off at this bound whatever the service does. The name stays taken until
// then, so the notice never marks a new agent of that name offline.
inline constexpr std::chrono::seconds kExitNoticeLimit{10};
void tell_service_offline_beside_loop(const boost::asio::any_io_executor& executor,
                                      runtime::BrokerLoopState& state, const std::string& name);
// The same through the client of the agent's own workspace.
void tell_service_offline_beside_loop(const boost::asio::any_io_executor& executor,
                                      runtime::BrokerLoopState& state, const std::string& name,
                                      service::WorkspaceServiceClient client);

}  // namespace atb::requests
