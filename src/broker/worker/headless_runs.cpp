// g++ 12 misreads the coroutine frame allocator of Asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "broker/worker/headless_runs.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <signal.h>

#include "broker/worker/child_release.hpp"
#include "broker/worker/frames.hpp"
#include "broker/worker/stdin_writer.hpp"
#include "broker/worker/worker_start.hpp"
#include "common/log.hpp"
#include "net/strand.hpp"

namespace atb::worker {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "trellan_broker::worker";
// A worker that reported its end exits at once; this is only a bound.
constexpr std::chrono::seconds kEndedRunGrace{5};
constexpr std::chrono::seconds kEndedRunKill{2};

WorkerHandle* headless_handle(WorkerRegistry& registry, std::string_view name) {
  auto it = registry.workers.find(std::string(name));
  if (it == registry.workers.end() || !it->second.headless) return nullptr;
  return &it->second;
}

// Owns the process of an ended run until it is reaped.
asio::awaitable<void> reap_ended_run(child::ChildProcess child) {
  auto waiting = child.wait_for(kEndedRunGrace);
  auto status = co_await std::move(waiting);
  if (status) co_return;
  auto killing = kill_child_and_wait(child, kEndedRunKill);
  co_await std::move(killing);
}

// Starts the worker of the next run ahead while a delivery waits for one.
asio::awaitable<void> start_spare(WorkerRegistry& registry, const std::string& name) {
  auto* handle = headless_handle(registry, name);
  if (!handle || handle->headless->spare || handle->headless->waiting.empty()) co_return;
  auto starting = start_worker_process(registry, name, handle->headless->command, true);
  auto started = co_await std::move(starting);
  if (!started.ok()) co_return;
  // Held so at once: one that finds no place is ended, not left to exit by itself.
  std::unique_ptr<StartedWorker, HeadlessRuns::EndSpare> spare(new StartedWorker(std::move(started).value()));
  handle = headless_handle(registry, name);
  if (handle && !handle->headless->spare) handle->headless->spare = std::move(spare);
}

// The spare worker when it still runs, else a new one.
asio::awaitable<Result<StartedWorker>> next_worker(WorkerRegistry& registry, WorkerHandle& handle,
                                                   const std::string& name) {
  if (auto spare = std::move(handle.headless->spare)) {
    if (!spare->child.try_wait()) {
      StartedWorker ready = std::move(*spare);
      co_return ready;
    }
  }
  auto starting = start_worker_process(registry, name, handle.headless->command, true);
  co_return co_await std::move(starting);
}

asio::awaitable<Result<void>> start_run(WorkerRegistry& registry, const std::string& name) {
  auto* handle = headless_handle(registry, name);
  if (!handle) co_return Error("unknown worker '" + name + "'");
  auto starting = next_worker(registry, *handle, name);
  auto started = co_await std::move(starting);
  if (!started.ok()) co_return std::move(started).error();
  handle = headless_handle(registry, name);
  if (!handle) co_return Error("unknown worker '" + name + "'");
  handle->child = std::move(started->child);
  handle->stdin = std::move(started->stdin);
  handle->output_finished = std::move(started->output_finished);
  handle->log = std::move(started->log);
  // Each run is a worker instance of its own: what one held is not the next's.
  handle->started_at = handle->last_activity = SteadyClock::now();
  handle->current_state = WorkerActivityState::Working;
  handle->exit_seen_at.reset();
  handle->agent_exit.reset();
  handle->exit_reason.reset();
  handle->exit_output.reset();
  log::debug(kTarget, "started headless run", {log::field("worker", name)});
  co_return ok();
}

// Writes the delivery to the running worker, starting one first when none runs.
asio::awaitable<FrameWrite> run_delivery(WorkerRegistry& registry, const std::string& name,
                                         std::string delivery_id, std::string line,
                                         std::chrono::milliseconds limit) {
  const std::string context = "failed writing frame to worker '" + name + "'";
  auto* handle = headless_handle(registry, name);
  if (!handle) co_return FrameWrite{Error("unknown worker '" + name + "'"), false};
  if (!handle->child) {
    auto starting = start_run(registry, name);
    auto started = co_await std::move(starting);
    if (!started.ok()) co_return FrameWrite{std::move(started).error().context(context), false};
    handle = headless_handle(registry, name);
    if (!handle) co_return FrameWrite{Error("unknown worker '" + name + "'"), false};
  }
  std::shared_ptr<StdinWriter> writer = handle->stdin;
  if (!writer) co_return FrameWrite{Error("worker input closed").context(context), false};
  handle->headless->taken = delivery_id;
  handle->headless->outcome_reported = false;
  auto writing = writer->write_within(std::move(line), limit);
  auto written = co_await std::move(writing);
  if (written.result.ok()) co_return FrameWrite{ok(), false};
  // A frame withdrawn before the pipe took any of it never reached the
  // worker, so the worker is still free for it (or another).
  handle = headless_handle(registry, name);
  if (handle && handle->stdin == writer && !writer->stalled() && handle->headless->taken == delivery_id)
    handle->headless->taken.reset();
  co_return FrameWrite{std::move(written.result).error().context(context), written.timed_out};
}

}  // namespace

void HeadlessRuns::EndSpare::operator()(StartedWorker* spare) const {
  // Not once it has been reaped: its id may name another group by then.
  if (!spare->child.status()) spare->child.signal_group(SIGKILL);
  delete spare;
}

asio::awaitable<FrameWrite> write_headless_delivery(WorkerRegistry& registry, const std::string& name,
                                                    std::string delivery_id, std::string line,
                                                    std::chrono::milliseconds limit) {
  auto* handle = headless_handle(registry, name);
  if (!handle) co_return FrameWrite{Error("unknown worker '" + name + "'"), false};
  auto& runs = *handle->headless;
  if (runs.taken == delivery_id) co_return FrameWrite{ok(), false};
  for (const auto& w : runs.waiting)
    if (w.delivery_id == delivery_id) co_return FrameWrite{ok(), false};
  if (runs.taken || !runs.waiting.empty()) {
    runs.waiting.push_back({std::move(delivery_id), std::move(line)});
    auto sparing = start_spare(registry, name);
    co_await std::move(sparing);
    co_return FrameWrite{ok(), false};
  }
  auto running = run_delivery(registry, name, std::move(delivery_id), std::move(line), limit);
  co_return co_await std::move(running);
}

bool delivery_waits_for_run(const WorkerRegistry& registry, std::string_view worker,
                            std::string_view delivery_id) {
  auto it = registry.workers.find(std::string(worker));
  if (it == registry.workers.end() || !it->second.headless) return false;
  for (const auto& w : it->second.headless->waiting)
    if (w.delivery_id == delivery_id) return true;
  return false;
}

void note_headless_outcome(WorkerRegistry& registry, std::string_view worker) {
  if (auto* handle = headless_handle(registry, worker); handle && handle->headless->taken)
    handle->headless->outcome_reported = true;
}

asio::awaitable<bool> end_headless_run(WorkerRegistry& registry, const std::string& name) {
  auto* handle = headless_handle(registry, name);
  if (!handle || !handle->child || !handle->headless->outcome_reported) co_return false;
  if (handle->stdin) handle->stdin->close();
  handle->stdin.reset();
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(net::own_strand(ex), reap_ended_run(std::move(handle->child)), asio::detached);
  handle->child = child::ChildProcess();
  handle->output_finished.reset();
  handle->log.reset();
  handle->exit_seen_at.reset();
  handle->agent_exit.reset();
  handle->current_state = WorkerActivityState::Idle;
  auto& runs = *handle->headless;
  runs.taken.reset();
  runs.outcome_reported = false;
  log::debug(kTarget, "headless run ended", {log::field("worker", name)});
  if (runs.waiting.empty()) co_return true;
  auto next = std::move(runs.waiting.front());
  runs.waiting.pop_front();
  auto running = run_delivery(registry, name, next.delivery_id, std::move(next.line), local_delivery_timeout());
  auto written = co_await std::move(running);
  if (written.result.ok()) {
    auto sparing = start_spare(registry, name);
    co_await std::move(sparing);
    co_return true;
  }
  log::warn(kTarget, "failed to start the next headless run",
            {log::field("worker", name), log::field("delivery_id", next.delivery_id),
             log::field("error", written.result.error().chain_text())});
  // With no run going nothing would start the rest: they go back to the
  // delivery retries, which still hold every one of them.
  handle = headless_handle(registry, name);
  if (handle && !handle->headless->taken) handle->headless->waiting.clear();
  co_return true;
}

}  // namespace atb::worker
