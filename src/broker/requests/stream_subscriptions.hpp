#pragma once
// The workspace stream's channel subscriptions held by local agents. The
// bridge counts every subscribe it is sent; each agent holds exactly the
// channels of its own list, so its subscribes and unsubscribes always pair
// and never take away what the broker itself (its --channels) or another
// agent asked for. Main loop only.

#include <boost/asio/awaitable.hpp>

#include <string>

#include "broker/service/session.hpp"
#include "broker/worker/worker_registry.hpp"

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

// Brings the held subscriptions in line with the registry: an agent gone
// (released, exited, replaced) gives back all it held, an agent's removed
// channels are given back, its new ones subscribed.
boost::asio::awaitable<void> keep_stream_subscriptions(runtime::BrokerLoopState& state);

}  // namespace atb::requests
