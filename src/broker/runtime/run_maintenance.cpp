#include "broker/runtime/handoffs.hpp"
#include "broker/runtime/loop_state.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::runtime {

// One maintenance tick: nothing to do until request time-outs, retries and
// reaping arrive.
boost::asio::awaitable<void> run_maintenance(BrokerLoopState&) {
  co_return;
}

}  // namespace atb::runtime
