// Shutdown and owner-lease renewal.
#include "broker/requests/request_kinds.hpp"
#include "broker/loop_state/loop_state.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::requests {

Task carry_out(api::Shutdown& request, BrokerLoopState& state) {
  (void)request.reply.send(runtime::ApiReply(nlohmann::json{{"status", "shutting_down"}}));
  state.shutdown_requested = true;  // after the reply, so it leaves first
  co_return;
}

Task carry_out(api::RenewSession& request, BrokerLoopState& state) {
  state.lease_started_at = runtime::SteadyClock::now();
  auto secs =
      state.owner_lease ? std::chrono::duration_cast<std::chrono::seconds>(*state.owner_lease).count() : 0;
  nlohmann::json reply = {{"expires_in_secs", secs}, {"persist", state.persist}, {"renewed", true}};
  (void)request.reply.send(runtime::ApiReply(std::move(reply)));
  co_return;
}

}  // namespace atb::requests
