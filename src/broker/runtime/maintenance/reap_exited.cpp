#include <sys/wait.h>

#include <cerrno>

#include <boost/asio/this_coro.hpp>

#include "broker/runtime/handoffs.hpp"
#include "broker/loop_state/loop_state.hpp"
#include "broker/runtime/maintenance/maintenance.hpp"
#include "broker/worker/left_agent.hpp"
#include "common/log.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::runtime::maintenance {

namespace {

constexpr std::string_view kWorkerTarget = "trellan_broker::worker";

// Ended, and its standard output read to the end (or waited for long enough).
bool ready_to_reap(worker::WorkerHandle& handle, Clock::time_point now) {
  if (!handle.output_finished || handle.output_finished->load()) return true;
  if (!handle.exit_seen_at) handle.exit_seen_at = now;
  return now - *handle.exit_seen_at >= kOutputDrainLimit;
}

// True unless every child of this process is still running: one call asks
// about all of them and collects none. Until one has ended, a worker whose
// end is not known yet is running, so an idle tick asks no worker on its own.
bool some_child_may_have_ended() {
  siginfo_t info{};
  info.si_pid = 0;
  if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;  // none at all, or no answer
  return info.si_pid != 0;
}

}  // namespace

boost::asio::awaitable<std::vector<ExitedWorker>> reap_exited(BrokerLoopState& state) {
  auto& registry = state.workers;
  const auto now = Clock::now();
  const bool any_ended = some_child_may_have_ended();
  // Nothing here takes a worker out of the registry: the walk needs no copy of the names.
  std::vector<std::pair<std::string, child::ExitStatus>> ended;
  for (auto& [name, handle] : registry.workers) {
    // One whose end is known already (its output may still be draining) is looked at every tick.
    if (!any_ended && !handle.child.status()) continue;
    auto status = worker::try_wait(handle);
    if (!status || !ready_to_reap(handle, now)) continue;
    ended.emplace_back(name, *status);
  }
  if (ended.empty()) co_return std::vector<ExitedWorker>{};

  // The frames the ended workers wrote last (worker_exited among them).
  for (;;) {
    auto taken = state.worker_frames.try_recv();
    if (!taken.value) break;
    auto handling = handle_worker_frame(state, std::move(*taken.value));
    co_await std::move(handling);
  }

  std::vector<ExitedWorker> exited;
  for (auto& [name, status] : ended) {
    auto it = registry.workers.find(name);
    if (it == registry.workers.end()) continue;
    auto& handle = it->second;
    // Its last frames ended a headless run: a new run (or none) took its place.
    if (!handle.child.status()) continue;
    ExitedWorker gone{name, std::nullopt, std::nullopt, handle.exit_reason, handle.exit_output};
    if (handle.agent_exit) {
      gone.exit_code = handle.agent_exit->code;
      gone.signal = handle.agent_exit->signal;
    } else if (status.code) {
      gone.exit_code = static_cast<std::int32_t>(*status.code);
    } else if (status.signal) {
      gone.signal = std::to_string(*status.signal);
    } else {
      // The status could not be read (the child was collected elsewhere).
      log::info(kWorkerTarget, "reap_exited: try_wait error — treating as exited",
                {log::field("worker", name), log::field("error", "exit status unavailable")});
    }
    // A worker killed outright leaves its agent running; it goes too.
    if (auto left = worker::agent_still_running(handle)) {
      auto ex = co_await boost::asio::this_coro::executor;
      worker::end_left_agent(ex, *left);
    }
    // Dropping the handle ends and reaps whatever is left of the child.
    registry.workers.erase(it);
    ++registry.roster_changes;
    registry.initial_tasks.erase(name);
    exited.push_back(std::move(gone));
  }
  co_return exited;
}

}  // namespace atb::runtime::maintenance
