/*
 * Declares one overload set, `carry_out`, in which the request's own type picks the procedure, so
 * a new kind needs its own overload here. Each is a coroutine holding references to the request
 * and the loop state: calling it runs nothing until the task is awaited, and both objects must
 * outlive it. A procedure may move parts out of the request, the reply sender among them, so a
 * request is spent once carried out.
 */
#pragma once
// One procedure per kind of local API request; each answers its request
// exactly once (WorkerRequest: or leaves its sender pending). The dispatch
// in handle_api_request.cpp picks the one for the kind.

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "broker/loop_messages/listen_api_request.hpp"

namespace atb::runtime {
// Declared only, as references need no more; a source that reads the state's members includes
// loop_state.hpp itself.
struct BrokerLoopState;
}

namespace atb::requests {

namespace api = runtime::api_request;
using runtime::BrokerLoopState;
using Task = boost::asio::awaitable<void>;

// First argument of the log calls; `kBrokerField` goes into their "target" field instead.
inline constexpr std::string_view kApiTarget = "trellan_broker::runtime::api";
inline constexpr std::string_view kBrokerField = "agent_trellan::broker";

// lifetime_requests.cpp
Task carry_out(api::Shutdown& request, BrokerLoopState& state);
Task carry_out(api::RenewSession& request, BrokerLoopState& state);
// delivery_mode_requests.cpp
Task carry_out(api::GetDeliveryMode& request, BrokerLoopState& state);
Task carry_out(api::SetDeliveryMode& request, BrokerLoopState& state);
Task carry_out(api::PendingDeliveries& request, BrokerLoopState& state);
Task carry_out(api::Flush& request, BrokerLoopState& state);
// terminal_requests.cpp
Task carry_out(api::WritePty& request, BrokerLoopState& state);
Task carry_out(api::PtyInputStreamCheck& request, BrokerLoopState& state);
Task carry_out(api::ResizePty& request, BrokerLoopState& state);
// send_request.cpp
Task carry_out(api::Send& request, BrokerLoopState& state);
// worker_requests.cpp
Task carry_out(api::WorkerRequest& request, BrokerLoopState& state);
// threads_request.cpp
Task carry_out(api::Threads& request, BrokerLoopState& state);
// broker_info_requests.cpp
Task carry_out(api::ListAgents& request, BrokerLoopState& state);
Task carry_out(api::Status& request, BrokerLoopState& state);
Task carry_out(api::Metrics& request, BrokerLoopState& state);
Task carry_out(api::GetCrashInsights& request, BrokerLoopState& state);
// spawn_request.cpp
Task carry_out(api::Spawn& request, BrokerLoopState& state);
// release_requests.cpp
Task carry_out(api::SetModel& request, BrokerLoopState& state);
// May return before the answer is sent: the reply then moves to a task beside the loop, and the
// agent's name stays taken until that task frees it.
Task carry_out(api::Release& request, BrokerLoopState& state);
// preflight_result_requests.cpp
Task carry_out(api::Preflight& request, BrokerLoopState& state);
// The token determines the agent; an unknown token, or a given name that differs from the token's,
// is answered with `ResultTokenRefused`.
Task carry_out(api::AgentResult& request, BrokerLoopState& state);
// subscription_requests.cpp
Task carry_out(api::Subscribe& request, BrokerLoopState& state);
Task carry_out(api::Unsubscribe& request, BrokerLoopState& state);

}  // namespace atb::requests
