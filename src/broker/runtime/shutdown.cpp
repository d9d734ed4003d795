// The broker's shutdown, after the loop has ended, on the loop's own strand
// (so it may still use the loop state). The slow steps run bounded and side
// by side: the offline notices as one parallel group bounded as a whole,
// beside the workers, each in a release task of its own.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <system_error>

#include "broker/listen_api/event_broadcast.hpp"
#include "broker/runtime/connection_file.hpp"
#include "broker/runtime/crash_file.hpp"
#include "broker/runtime/event_loop.hpp"
#include "broker/runtime/handoffs.hpp"
#include "broker/runtime/telemetry_events.hpp"
#include "broker/service/agent_offline.hpp"
#include "common/log.hpp"
#include "common/platform.hpp"
#include "net/strand.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::runtime {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kTarget = "trellan_broker::runtime::event_loop";
constexpr std::chrono::seconds kCloseDashboardsQueueLimit{1};

std::vector<std::string> worker_names(const BrokerLoopState& state) {
  std::vector<std::string> names;
  for (const auto& [name, handle] : state.workers.workers) names.push_back(name);
  return names;
}

// Returns at the next Ctrl-C or SIGTERM (one that came with the first and
// was not taken by the loop counts too).
asio::awaitable<void> next_stop_signal(const LoopSignals& signals) {
  for (;;) {
    if (LoopSignals::take(signals.counts->interrupt) || LoopSignals::take(signals.counts->terminate)) co_return;
    // The wake-up also rings for channels the loop was waiting on: look again.
    auto waiting = signals.wake.notified();
    co_await std::move(waiting);
  }
}

// Every name's notice at once, on this strand; the group is cancelled when
// the limit passes, whatever the service does (or by its caller).
asio::awaitable<void> send_offline_notices(BrokerLoopState& state, std::vector<std::string> names) {
  auto ex = co_await asio::this_coro::executor;
  using Notice = decltype(asio::co_spawn(ex, std::declval<asio::awaitable<void>>(), asio::deferred));
  std::vector<Notice> notices;
  for (auto& name : names)
    notices.push_back(
        asio::co_spawn(ex, service::mark_agent_offline(state.service_client, std::move(name)), asio::deferred));
  auto group = asio::experimental::make_parallel_group(std::move(notices));
  auto all = group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  asio::steady_timer limit(ex, kOfflineNoticeLimit);
  auto expiry = limit.async_wait(asio::as_tuple(asio::use_awaitable));
  auto race = std::move(all) || std::move(expiry);
  auto first = co_await std::move(race);
  // Cut short by a stop signal, the timer ends too: that is not the limit.
  const bool cancelled = (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
  if (first.index() == 1 && !cancelled)
    log::warn(kTarget, "offline notices not done in time; shutting down without the rest",
              {log::field("limit_secs", static_cast<std::uint64_t>(kOfflineNoticeLimit.count()))});
}

asio::awaitable<void> notices_then_mark(BrokerLoopState& state, std::vector<std::string> names, bool& done) {
  auto sending = send_offline_notices(state, std::move(names));
  co_await std::move(sending);
  // Cut short by a stop signal: not done.
  auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
  if (cancelled == asio::cancellation_type::none) done = true;
}

// A further stop signal ends the grace of every worker still releasing.
void hurry_releases(BrokerLoopState& state) {
  log::info(kTarget, "stop signal during shutdown; ending the workers still releasing now",
            {log::field("releasing", state.workers.releasing->running())});
  state.workers.releasing->hurry();
}

// A worker's release task in the shutdown: it owns the worker from here.
asio::awaitable<void> end_worker(worker::WorkerRelease release) {
  auto ending = worker::end_release(release);
  co_await std::move(ending);
}

}  // namespace

boost::asio::awaitable<void> shutdown_broker(BrokerLoopState& state) {
  // No request is carried out any more: every waiting and every new one is
  // answered at once as closed (the queued ones are dropped with their replies).
  state.api_requests.close();
  state.api_requests_enabled = false;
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
  // 3-4. Every worker, then the broker itself, to be told offline at the service.
  auto names = worker_names(state);
  // A spawn still being prepared beside the loop is never started now (its
  // outcome is dropped with the loop state), but its agent may have been
  // registered at the service already.
  for (const auto& [name, released] : state.workers.starting) names.push_back(name);
  names.push_back(state.service_client.agent_name);
  // 6. Pending deliveries.
  state.pending_deliveries.clear();
  state.pending_file_writer.stop();
  std::error_code ec;
  if (state.runtime_paths.persist) std::filesystem::remove(state.runtime_paths.pending_path, ec);
  // 7. Release every worker, each in a task of its own.
  auto ex = co_await asio::this_coro::executor;
  for (auto& name : worker_names(state)) {
    auto begun = worker::begin_release(state.workers, name);
    if (!begun.ok()) {
      log::warn("trellan_broker::worker", "worker shutdown failed",
                {log::field("target", "agent_trellan::broker"), log::field("name", name),
                 log::field("error", begun.error().chain_text())});
      continue;
    }
    asio::co_spawn(net::own_strand(ex), end_worker(std::move(begun).value()), asio::detached);
  }
  // The offline notices (bounded as a whole) and the releases (each within
  // its own bounds, releases begun before the shutdown included) run side by
  // side. Another Ctrl-C or SIGTERM skips the notices left and ends the
  // workers' grace.
  {
    auto releasing = state.workers.releasing;
    bool notices_done = false;
    auto noticing = notices_then_mark(state, std::move(names), notices_done);
    auto both = std::move(noticing) && releasing->all_ended();
    auto stopped = next_stop_signal(state.signals);
    auto race = std::move(both) || std::move(stopped);
    if ((co_await std::move(race)).index() == 1) {
      if (!notices_done) log::info(kTarget, "stop signal during shutdown; skipping the remaining offline notices");
      hurry_releases(state);
      auto rest = releasing->all_ended();
      co_await std::move(rest);
    }
  }
  // 5. Shutdown to the default workspace's stream; never waits on a full channel.
  if (state.stream_commands.try_send(service::BridgeCommand::shutdown()) != net::TrySend::sent)
    log::warn(kTarget, "failed to send ws shutdown signal", {log::field("error", "channel closed")});
  // 8-9. State file (persistent runs) and connection.json.
  if (state.runtime_paths.persist) std::filesystem::remove(state.runtime_paths.state_path, ec);
  remove_own_connection_file(state.runtime_paths.connection_path(), platform::process_id());
  // 10. The /ws clients are told the broker goes away, after every event
  // before this; the queue's room is waited for a moment at most.
  {
    auto closing = enqueue_frame(state.api_events, std::string(listen_api::kCloseDashboardsFrame), std::nullopt,
                                 nlohmann::json::object());
    asio::steady_timer limit(ex, kCloseDashboardsQueueLimit);
    auto expiry = limit.async_wait(asio::as_tuple(asio::use_awaitable));
    auto race = std::move(closing) || std::move(expiry);
    (void)co_await std::move(race);
  }
}

}  // namespace atb::runtime
