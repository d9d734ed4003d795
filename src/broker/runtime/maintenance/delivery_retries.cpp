#include "broker/delivery/pending_deliveries.hpp"
#include "broker/loop_state/loop_state.hpp"
#include "broker/runtime/maintenance/maintenance.hpp"
#include "broker/loop_state/restart.hpp"
#include "broker/worker/headless_runs.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::runtime::maintenance {

boost::asio::awaitable<void> retry_due_deliveries(BrokerLoopState& state, Clock::time_point now) {
  // Messages for an agent between its crash and its restart wait for the
  // new worker instead of being given up as "recipient gone" (so do those
  // for an agent whose spawn is being prepared beside the loop): the attempt
  // is moved one interval on, its count and events unchanged.
  for (auto& [id, record] : state.pending_deliveries) {
    if (record.next_retry_at > now) continue;
    // Kept for a later run of a headless agent: not lost, so not retried.
    if (worker::delivery_waits_for_run(state.workers, record.worker_name, id)) {
      record.next_retry_at = now + state.delivery_retry_interval;
      continue;
    }
    if (worker::worker_exists(state.workers, record.worker_name)) continue;
    if (!awaits_restart(state.restart_states, record.worker_name) &&
        !state.workers.starting.count(record.worker_name))
      continue;
    record.next_retry_at = now + state.delivery_retry_interval;
  }
  auto retrying = requests::run_delivery_retries(state, now);
  co_await std::move(retrying);
}

}  // namespace atb::runtime::maintenance
