#include "broker/requests/request_upkeep.hpp"
#include "broker/runtime/handoffs.hpp"
#include "broker/runtime/loop_state.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::runtime {

// One maintenance tick: request time-outs and delivery retries until
// reaping and restarts arrive.
boost::asio::awaitable<void> run_maintenance(BrokerLoopState& state) {
  auto upkeep = requests::run_request_upkeep(state, SteadyClock::now());
  co_await std::move(upkeep);
}

}  // namespace atb::runtime
