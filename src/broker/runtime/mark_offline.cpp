#include "broker/runtime/handoffs.hpp"
#include "broker/loop_state/loop_state.hpp"
#include "broker/service/agent_offline.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::runtime {

boost::asio::awaitable<void> mark_agent_offline_at_service(BrokerLoopState& state, std::string name) {
  auto marking = service::mark_agent_offline(state.service_client, std::move(name));
  co_await std::move(marking);
}

}  // namespace atb::runtime
