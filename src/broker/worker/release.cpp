// g++ 12 misreads the coroutine frame allocator of Asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>

#include "broker/worker/child_release.hpp"
#include "broker/worker/frames.hpp"
#include "broker/worker/stdin_writer.hpp"
#include "broker/worker/worker_registry.hpp"
#include "common/log.hpp"

namespace atb::worker {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "trellan_broker::worker";
constexpr std::chrono::milliseconds kGrace{2000};
constexpr std::chrono::milliseconds kAppServerGrace{35000};
constexpr std::chrono::seconds kKillLimit{2};
}  // namespace

asio::awaitable<Result<void>> release_worker(WorkerRegistry& registry, std::string name) {
  log::info(kTarget, "releasing worker", {log::field("target", "broker::release"), log::field("name", name)});
  registry.initial_tasks.erase(name);
  auto it = registry.workers.find(name);
  if (it == registry.workers.end()) co_return Error("unknown worker '" + name + "'");
  WorkerHandle handle = std::move(it->second);
  registry.workers.erase(it);

  const bool app_server = handle.spec.harness_config && handle.spec.harness_config->headless();
  const auto grace = app_server ? kAppServerGrace : kGrace;
  nlohmann::json payload = nlohmann::json::object();
  payload["grace_ms"] = grace.count();
  payload["reason"] = "release";
  if (handle.stdin) {
    // Queued behind any frame still being written, so it arrives whole; a
    // closed pipe is no obstacle to the release.
    (void)handle.stdin->post(worker_frame_line("shutdown_worker", std::nullopt, std::move(payload)));
    handle.stdin->close();
  }
  // The worker's grace to end by itself, then its group is ended.
  auto waiting = handle.child.wait_for(grace);
  (void)co_await std::move(waiting);
  auto killing = kill_child_and_wait(handle.child, kKillLimit);
  co_await std::move(killing);
  log::info(kTarget, "worker released", {log::field("target", "broker::release"), log::field("name", name)});
  co_return ok();
}

}  // namespace atb::worker
