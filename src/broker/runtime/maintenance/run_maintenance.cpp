#include <algorithm>

#include "broker/runtime/handoffs.hpp"
#include "broker/loop_state/loop_state.hpp"
#include "broker/runtime/maintenance/maintenance.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::runtime {

namespace maintenance {

// `now` serves the time-outs and the retries; the restart decisions and
// selection read the clock themselves.
boost::asio::awaitable<void> run_maintenance_at(BrokerLoopState& state, Clock::time_point now) {
  maintenance::time_out_worker_requests(state, now);
  auto retrying = maintenance::retry_due_deliveries(state, now);
  co_await std::move(retrying);
  auto reaping = maintenance::reap_exited(state);
  auto ended = co_await std::move(reaping);
  for (auto& exited : ended) {
    auto handling = maintenance::handle_exited_worker(state, std::move(exited));
    co_await std::move(handling);
  }
  auto restarting = maintenance::run_due_restarts(state);
  co_await std::move(restarting);
  maintenance::save_pending_file(state);
  maintenance::close_quiet_worker_logs(state, now);
}

}  // namespace maintenance

boost::asio::awaitable<void> run_maintenance(BrokerLoopState& state) {
  // The tick's instant is its point on the schedule, not the moment the
  // loop got to it: a retry due one interval after one tick is then due at
  // the tick one interval later, however late either runs.
  const auto now = SteadyClock::now();
  const auto& schedule = state.maintenance_interval;
  const auto point = schedule.next_due() - schedule.period();
  auto ticking = maintenance::run_maintenance_at(state, std::min(point, now));
  co_await std::move(ticking);
}

}  // namespace atb::runtime
