#pragma once
// The steps of one maintenance tick, in the order run_maintenance runs them.
// Each step works on the loop state lent to the tick; key lists are copied
// before a pass and every key is looked up again when its turn comes.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "broker/requests/agent_upkeep.hpp"

namespace atb::runtime {
struct BrokerLoopState;
}

namespace atb::runtime::maintenance {

using requests::kExitNoticeLimit;
inline constexpr std::string_view kTarget = "trellan_broker::runtime::maintenance";
using Clock = std::chrono::steady_clock;

// The whole tick with the time-outs and retries judged at `now` (the
// main loop passes the current instant; tests pass their own).
boost::asio::awaitable<void> run_maintenance_at(BrokerLoopState& state, Clock::time_point now);

// One worker whose process ended, as step 3 found it.
struct ExitedWorker {
  std::string name;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> signal;  // the signal number as text
  std::optional<std::string> reason;  // the exit reason the handle held
  std::optional<std::string> last_output;  // the agent program's last words, when it said any
};

// Step 1: worker requests at or past their deadline, answered and logged.
void time_out_worker_requests(BrokerLoopState& state, Clock::time_point now);

// Step 2: one attempt for each due delivery. A delivery whose worker is
// gone but will be restarted waits one more retry interval instead.
boost::asio::awaitable<void> retry_due_deliveries(BrokerLoopState& state, Clock::time_point now);

// Step 3: removes every worker whose process has ended. A worker's output
// is read to its end first (at most kOutputDrainLimit after the exit was
// seen) and its frames handled, so the agent's own exit it reported is known.
inline constexpr std::chrono::seconds kOutputDrainLimit{5};
boost::asio::awaitable<std::vector<ExitedWorker>> reap_exited(BrokerLoopState& state);

// Step 4: crash record, telemetry, restart decision and clean-up.
boost::asio::awaitable<void> handle_exited_worker(BrokerLoopState& state, ExitedWorker exited);

// The end of an agent that will not come back: its deliveries, requests,
// queue and tokens are dropped, the service and the state file forget it.
// The service's offline notice is sent beside the loop, bounded by
// kExitNoticeLimit; the name stays taken until it is through.
// `refusal` absent: the worker simply exited ("agent_exited"); present: the
// restart policy gave up on it ("agent_permanently_dead").
boost::asio::awaitable<void> give_up_agent(BrokerLoopState& state, ExitedWorker exited,
                                           std::optional<std::string> refusal);

// Step 5: restarts whose delay has passed; none while shutting down.
boost::asio::awaitable<void> run_due_restarts(BrokerLoopState& state);

// Step 6: the pending-deliveries file of a persistent runtime folder.
void save_pending_file(BrokerLoopState& state);

// Step 7: the log file of each worker that has written nothing for a whole
// tick period is closed (it opens again with the next output).
void close_quiet_worker_logs(BrokerLoopState& state, Clock::time_point now);

// A JSON event frame (members sorted) on the outbound queue; a closed
// queue drops it.
boost::asio::awaitable<void> send_event(BrokerLoopState& state, nlohmann::json payload);

}  // namespace atb::runtime::maintenance
