// g++ 12 misreads the coroutine frame allocator of Asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "broker/worker/child_release.hpp"
#include "broker/worker/left_agent.hpp"
#include "broker/worker/frames.hpp"
#include "broker/worker/stdin_writer.hpp"
#include "broker/worker/worker_registry.hpp"
#include "common/log.hpp"

namespace atb::worker {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {
constexpr std::string_view kTarget = "trellan_broker::worker";
constexpr std::chrono::milliseconds kGrace{2000};
constexpr std::chrono::milliseconds kAppServerGrace{35000};
constexpr std::chrono::seconds kKillLimit{2};
}  // namespace

// The part of a release that doesn't wait: the worker leaves the registry and is asked to shut
// down, and the caller gets its handle to pass to `end_release`.
Result<WorkerRelease> begin_release(WorkerRegistry& registry, std::string name) {
  log::info(kTarget, "releasing worker", {log::field("target", "broker::release"), log::field("name", name)});
  // Comes before the lookup, so a waiting initial task is dropped even when no such worker exists.
  registry.initial_tasks.erase(name);
  auto it = registry.workers.find(name);
  if (it == registry.workers.end()) return Error("unknown worker '" + name + "'");
  WorkerRelease release;
  release.handle = std::move(it->second);
  registry.workers.erase(it);
  ++registry.roster_changes;
  // Takes a copy of the name, which is moved away only below. The hold marks the name as being
  // released and counts the worker as running.
  release.hold = registry.releasing->hold(name);
  release.releasing = registry.releasing;
  release.name = std::move(name);

  // Read from the moved handle, as the registry's entry is already gone.
  const auto& spec = release.handle.spec;
  const bool app_server = spec.harness_config && spec.harness_config->headless();
  release.grace = app_server ? kAppServerGrace : kGrace;
  nlohmann::json payload = nlohmann::json::object();
  // The worker is told the same limit that `end_release` waits: 35000 for a headless harness, 2000
  // otherwise.
  payload["grace_ms"] = release.grace.count();
  payload["reason"] = "release";
  if (release.handle.stdin) {
    // Queued behind any frame still being written, so it arrives whole; a
    // closed pipe is no obstacle to the release.
    (void)release.handle.stdin->post(worker_frame_line("shutdown_worker", std::nullopt, std::move(payload)));
    release.handle.stdin->close();
  }
  return release;
}

// Works on the caller's `release` by reference, so that must outlive the whole wait.
asio::awaitable<void> end_release(WorkerRelease& release) {
  // The worker's grace to end by itself (cut short by `hurry`), then its
  // group is ended.
  auto& child = release.handle.child;
  if (!release.releasing || !release.releasing->hurried()) {
    auto waiting = child.wait_for(release.grace);
    if (release.releasing) {
      auto hurried = release.releasing->until_hurried();
      // The first to finish cancels the other, so a worker that ends early doesn't wait for
      // `hurry`.
      auto race = std::move(waiting) || std::move(hurried);
      (void)co_await std::move(race);
    } else {
      (void)co_await std::move(waiting);
    }
  }
  auto killing = kill_child_and_wait(child, kKillLimit);
  co_await std::move(killing);
  // A worker that had to be killed could not end its agent.
  if (auto left = agent_still_running(release.handle)) {
    auto ex = co_await asio::this_coro::executor;
    end_left_agent(ex, *left);
  }
  // Lowers the running count that `all_ended` waits on; the name stays held until the hold is
  // freed.
  release.hold.worker_gone();
  log::info(kTarget, "worker released",
            {log::field("target", "broker::release"), log::field("name", release.name)});
}

// Both halves in one. Nothing happens until this is awaited, not even the removal from the
// registry; an unknown name returns its error without a wait.
asio::awaitable<Result<void>> release_worker(WorkerRegistry& registry, std::string name) {
  auto begun = begin_release(registry, std::move(name));
  if (!begun.ok()) co_return std::move(begun).error();
  WorkerRelease release = std::move(begun).value();
  auto ending = end_release(release);
  co_await std::move(ending);
  co_return ok();
}

}  // namespace atb::worker
