/*
 * Offers each worker that has a log the chance to close it, with kMaintenancePeriod as the quiet
 * span.
 */
#include "broker/loop_state/loop_state.hpp"
#include "broker/runtime/maintenance/maintenance.hpp"
#include "broker/worker/worker_log.hpp"

namespace atb::runtime::maintenance {

void close_quiet_worker_logs(BrokerLoopState& state, Clock::time_point now) {
  for (auto& [name, handle] : state.workers.workers)
    if (handle.log) handle.log->close_if_quiet(now, kMaintenancePeriod);
}

}  // namespace atb::runtime::maintenance
