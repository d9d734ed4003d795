#pragma once
// The workspace streams' channel subscriptions held by local agents. A
// bridge counts every subscribe it is sent and leaves a channel only when
// its count reaches 0; each agent holds exactly the channels of its own
// list, so its subscribes and unsubscribes always pair and never take away
// what the broker itself (its --channels) or another agent asked for.
// Main loop only.

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

#include "broker/loop_state/stream_hold.hpp"
#include "broker/service/session.hpp"
#include "broker/worker/worker_registry.hpp"
#include "net/channel.hpp"

namespace atb::runtime {
struct BrokerLoopState;
}

namespace atb::requests {

// The membership of the worker's workspace, else of the default one, else the first.
const service::WorkspaceHandle& workspace_of(const runtime::BrokerLoopState& state,
                                             const worker::WorkerHandle& worker);

// A newly started agent: the broker's own agent joins (creating when
// missing) the channels the agent's list names, then the stream carries them.
boost::asio::awaitable<void> join_agent_channels(runtime::BrokerLoopState& state, const std::string& name);

// Brings the holds in line with the registry: an agent gone (released,
// reaped, replaced into another workspace) gives back all it held, channels
// taken off an agent's list are given back, new ones are subscribed. Never
// waits: a change that finds the bridge's command channel full is not
// counted as held (or given back) and is tried again at the next call.
void keep_stream_holds(runtime::BrokerLoopState& state);

// The same after a loop turn, only when the registry changed since the holds
// were last in line or a change is still to be tried again: an idle turn
// costs nothing per agent.
void keep_stream_holds_if_changed(runtime::BrokerLoopState& state);

}  // namespace atb::requests
