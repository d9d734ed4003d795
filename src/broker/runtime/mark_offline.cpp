#include "broker/runtime/handoffs.hpp"
#include "broker/runtime/loop_state.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::runtime {

boost::asio::awaitable<void> mark_agent_offline_at_service(BrokerLoopState&, std::string) {
  co_return;
}

}  // namespace atb::runtime
