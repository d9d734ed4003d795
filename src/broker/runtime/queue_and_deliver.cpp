#include "broker/runtime/handoffs.hpp"
#include "broker/runtime/loop_state.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::runtime {

boost::asio::awaitable<Result<void>> queue_and_deliver(BrokerLoopState&, DeliveryRequest request) {
  co_return Error("delivery to workers is not available in this build (worker '" + request.worker + "')");
}

}  // namespace atb::runtime
