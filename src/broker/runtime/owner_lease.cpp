/*
 * Asks for a shutdown once more time than the owner lease allows has passed since
 * lease_started_at, by setting a flag after telling both the log and standard error.
 */
#include <cstdio>
#include <string>

#include "broker/runtime/handoffs.hpp"
#include "broker/loop_state/loop_state.hpp"
#include "common/log.hpp"

namespace atb::runtime {

void check_owner_lease(BrokerLoopState& state, std::chrono::steady_clock::time_point now) {
  // With no lease set, this check never ends the broker.
  if (!state.owner_lease) return;
  auto elapsed = now - state.lease_started_at;
  // Reaching the limit exactly still counts as in time: a 60 s lease ends at the first check past
  // 60 s.
  if (elapsed <= *state.owner_lease) return;
  const auto lease_secs = std::chrono::duration_cast<std::chrono::seconds>(*state.owner_lease).count();
  log::warn("trellan_broker::runtime::event_loop", "owner lease expired \u2014 shutting down",
            {log::field("elapsed_secs", std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()),
             log::field("lease_secs", lease_secs)});
  // The log may be a file: whoever started the broker learns here why it ends.
  const std::string said = "[agent-trellan] owner lease expired \u2014 shutting down (not renewed for " +
                           std::to_string(lease_secs) +
                           " s; POST /api/session/renew keeps a broker without --persist running)\n";
  std::fwrite(said.data(), 1, said.size(), stderr);
  std::fflush(stderr);
  state.shutdown_requested = true;
}

}  // namespace atb::runtime
