/*
 * Ends an agent that outlived its worker. The reported pid and start time must match a running
 * process for a `LeftAgent` to be handed out; a detached coroutine then sends SIGTERM, polls
 * through the grace and sends SIGKILL if something remains.
 */
#include "broker/worker/left_agent.hpp"

#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>

#include "broker/worker/worker_registry.hpp"
#include "common/log.hpp"
#include "common/platform.hpp"
#include "net/strand.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::worker {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "trellan_broker::worker";
constexpr std::chrono::milliseconds kStep{50};

// A pid whose start time can't be read counts as gone.
bool same_process(const LeftAgent& agent) {
  auto started = platform::process_start_ticks(agent.pid);
  return started && *started == agent.started;
}

// The group the agent leads, or the agent alone when it leads none.
void signal_agent(const LeftAgent& agent, int sig) {
  const auto pid = static_cast<pid_t>(agent.pid);
  // ESRCH means no group has this id; after another failure, such as EPERM, the lone agent is not
  // tried.
  if (::kill(-pid, sig) != 0 && errno == ESRCH && same_process(agent)) ::kill(pid, sig);
}

bool anything_left(const LeftAgent& agent) {
  // Signal 0 only probes. The group exists while it has a member, so children that outlast the
  // agent keep the wait going.
  return ::kill(-static_cast<pid_t>(agent.pid), 0) == 0 || same_process(agent);
}

asio::awaitable<void> end_agent(LeftAgent agent, std::chrono::milliseconds grace) {
  log::warn(kTarget, "ending the agent its worker left running",
            {log::field("pid", static_cast<std::uint64_t>(agent.pid))});
  signal_agent(agent, SIGTERM);
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer step(ex);
  // The default 1000 ms grace allows 20 looks, 50 ms apart; a zero grace goes straight to SIGKILL.
  for (auto waited = std::chrono::milliseconds::zero(); waited < grace; waited += kStep) {
    step.expires_after(kStep);
    (void)co_await step.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!anything_left(agent)) co_return;
  }
  signal_agent(agent, SIGKILL);
}

}  // namespace

std::optional<LeftAgent> agent_still_running(const WorkerHandle& handle) {
  if (!handle.host_pid || !handle.host_started) return std::nullopt;
  LeftAgent agent{*handle.host_pid, *handle.host_started};
  if (!same_process(agent)) return std::nullopt;
  return agent;
}

void end_left_agent(const asio::any_io_executor& executor, LeftAgent agent, std::chrono::milliseconds grace) {
  asio::co_spawn(net::own_strand(executor), end_agent(agent, grace), asio::detached);
}

}  // namespace atb::worker
