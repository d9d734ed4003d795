/*
 * Makes one upkeep pass over the loop state: it logs the worker requests that ran out of time,
 * awaits the delivery retries, and then saves the pending deliveries. The save comes last so that
 * the file reflects the table after the retries.
 */
#include "broker/requests/request_upkeep.hpp"

#include "broker/requests/pending_deliveries.hpp"
#include "broker/runtime/loop_state.hpp"
#include "broker/runtime/pending_file.hpp"
#include "common/log.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::requests {

namespace {
constexpr std::string_view kTarget = "trellan_broker::runtime::maintenance";
}

// Both time checks use the caller's `now`, so they judge by one instant; `state` is held across
// the await and must outlive it.
boost::asio::awaitable<void> run_request_upkeep(runtime::BrokerLoopState& state,
                                                std::chrono::steady_clock::time_point now) {
  for (const auto& gone : take_timed_out_requests(state.pending_worker_requests, now))
    log::warn(kTarget, "worker request timed out before worker responded",
              {log::field("request_id", gone.request_id), log::field("worker", gone.worker_name),
               log::field("kind", gone.kind)});
  auto retrying = run_delivery_retries(state, now);
  co_await std::move(retrying);
  if (state.runtime_paths.persist && !state.runtime_paths.pending_path.empty()) {
    auto saved = runtime::save_pending_deliveries(state.runtime_paths.pending_path, state.pending_deliveries);
    // A failed save is only logged: the pass still ends normally.
    if (!saved.ok())
      log::warn(kTarget, "failed to persist pending deliveries",
                {log::field("error", saved.error().chain_text())});
  }
}

}  // namespace atb::requests
