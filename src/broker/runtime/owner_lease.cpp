#include "broker/runtime/handoffs.hpp"
#include "broker/loop_state/loop_state.hpp"
#include "common/log.hpp"

namespace atb::runtime {

void check_owner_lease(BrokerLoopState& state, std::chrono::steady_clock::time_point now) {
  if (!state.owner_lease) return;
  auto elapsed = now - state.lease_started_at;
  if (elapsed <= *state.owner_lease) return;
  log::info("trellan_broker::runtime::event_loop", "owner lease expired \u2014 shutting down",
            {log::field("elapsed_secs", std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()),
             log::field("lease_secs",
                        std::chrono::duration_cast<std::chrono::seconds>(*state.owner_lease).count())});
  state.shutdown_requested = true;
}

}  // namespace atb::runtime
