#pragma once
// The handlers the main loop hands each source to. Each is one function in
// its own file; each takes the loop state lent for one call, runs to
// completion and reports its own failures.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "broker/requests/handle_api_request.hpp"
#include "broker/service/session.hpp"
#include "broker/worker/worker_registry.hpp"
#include "common/error.hpp"

namespace atb::runtime {

struct BrokerLoopState;

boost::asio::awaitable<void> handle_vossmere_event(service::WorkspaceEvent event, BrokerLoopState& state);
boost::asio::awaitable<void> handle_worker_frame(BrokerLoopState& state, worker::WorkerFrame frame);
boost::asio::awaitable<void> run_maintenance(BrokerLoopState& state);
// A line of standard input: dropped, or a parent's request (parent_link.hpp).
boost::asio::awaitable<void> handle_stdin_line(BrokerLoopState& state, std::string line);

// Ends the broker when its owner lease has run out (strictly longer than
// the lease since its start or last renewal).
void check_owner_lease(BrokerLoopState& state, std::chrono::steady_clock::time_point now);

// Tells the service the agent is offline; reports its own failures.
boost::asio::awaitable<void> mark_agent_offline_at_service(BrokerLoopState& state, std::string name);

}  // namespace atb::runtime
