/*
 * Logs one warning for each request that take_timed_out_requests returns for the tick's instant;
 * what counts as timed out is decided there, against the `now` passed in and not a fresh clock
 * reading.
 */
#include "broker/delivery/pending_deliveries.hpp"
#include "broker/loop_state/loop_state.hpp"
#include "broker/runtime/maintenance/maintenance.hpp"
#include "common/log.hpp"

namespace atb::runtime::maintenance {

void time_out_worker_requests(BrokerLoopState& state, Clock::time_point now) {
  for (const auto& gone : requests::take_timed_out_requests(state.pending_worker_requests, now))
    log::warn(kTarget, "worker request timed out before worker responded",
              {log::field("target", "agent_trellan::broker"), log::field("request_id", gone.request_id),
               log::field("worker", gone.worker_name), log::field("kind", gone.kind)});
}

}  // namespace atb::runtime::maintenance
