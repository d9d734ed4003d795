#include <system_error>

#include "broker/runtime/crash_file.hpp"
#include "broker/runtime/event_loop.hpp"
#include "broker/runtime/handoffs.hpp"
#include "broker/runtime/telemetry_events.hpp"
#include "common/log.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::runtime {

namespace {
constexpr std::string_view kTarget = "trellan_broker::runtime::event_loop";

std::vector<std::string> worker_names(const BrokerLoopState& state) {
  std::vector<std::string> names;
  for (const auto& [name, handle] : state.workers.workers) names.push_back(name);
  return names;
}
}  // namespace

boost::asio::awaitable<void> shutdown_broker(BrokerLoopState& state) {
  // 1. Crash history, persistent runs only.
  if (state.runtime_paths.persist) {
    auto saved = save_crash_insights(state.crash_insights, state.crash_insights_path);
    if (!saved.ok())
      log::warn(kTarget, "failed to save crash insights", {log::field("error", saved.error().chain_text())});
  }
  // 2. Usage event; releasing the handle closes its queue.
  if (state.telemetry) {
    auto uptime =
        std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now() - state.started_at).count();
    track_broker_stop(*state.telemetry, static_cast<std::uint64_t>(uptime), state.agent_spawn_count);
    state.telemetry.reset();
  }
  // 3-4. Every worker, then the broker itself, offline at the service.
  for (auto& name : worker_names(state)) {
    auto marking = mark_agent_offline_at_service(state, name);
    co_await std::move(marking);
  }
  {
    auto marking = mark_agent_offline_at_service(state, state.service_client.agent_name);
    co_await std::move(marking);
  }
  // 5. Shutdown to the default workspace's stream; never waits on a full channel.
  if (state.stream_commands.try_send(service::BridgeCommand::shutdown()) != net::TrySend::sent)
    log::warn(kTarget, "failed to send ws shutdown signal", {log::field("error", "channel closed")});
  // 6. Pending deliveries.
  state.pending_deliveries.clear();
  state.pending_file_writer.stop();
  std::error_code ec;
  if (state.runtime_paths.persist) std::filesystem::remove(state.runtime_paths.pending_path, ec);
  // 7. Release every worker.
  for (auto& name : worker_names(state)) {
    auto releasing = worker::release_worker(state.workers, name);
    auto released = co_await std::move(releasing);
    if (!released.ok())
      log::warn("trellan_broker::worker", "worker shutdown failed",
                {log::field("target", "agent_trellan::broker"), log::field("name", name),
                 log::field("error", released.error().chain_text())});
  }
  // 8-9. State file (persistent runs) and connection.json.
  if (state.runtime_paths.persist) std::filesystem::remove(state.runtime_paths.state_path, ec);
  std::filesystem::remove(state.runtime_paths.connection_path(), ec);
}

}  // namespace atb::runtime
