#include "broker/runtime/event_loop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <random>

#include "broker/requests/stream_holds.hpp"
#include "broker/runtime/handoffs.hpp"
#include "broker/runtime/parent_link.hpp"
#include "broker/runtime/service_events.hpp"
#include "common/log.hpp"
#include "common/platform.hpp"
#include "net/alarm.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::runtime {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "trellan_broker::runtime::event_loop";

template <class R>
std::optional<TakenSource> take_channel(R& receiver, bool& enabled, LoopSource source) {
  if (!enabled) return std::nullopt;
  auto taken = receiver.try_recv();
  if (taken.value) return TakenSource{source, std::move(*taken.value), false};
  if (taken.closed) return TakenSource{source, std::monostate{}, true};
  return std::nullopt;
}

// The select's fair start needs no secret: a cheap generator seeded once
// from the system's randomness, rather than a system call every turn. Only
// the loop's own coroutine draws from it.
unsigned random_start(std::minstd_rand& coin) {
  return static_cast<unsigned>(coin() % kLoopSourceCount);
}

std::minstd_rand seeded_coin() {
  std::uint32_t seed = 0;
  platform::random_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof seed);
  return std::minstd_rand(seed == 0 ? 1u : seed);
}

}  // namespace

std::optional<TakenSource> poll_broker_select(BrokerLoopState& state, unsigned start,
                                              SteadyClock::time_point now) {
  for (unsigned i = 0; i < kLoopSourceCount; ++i) {
    auto source = static_cast<LoopSource>((start + i) % kLoopSourceCount);
    std::optional<TakenSource> taken;
    switch (source) {
      case LoopSource::Interrupt:
        if (LoopSignals::take(state.signals.counts->interrupt)) taken = TakenSource{source};
        break;
      case LoopSource::LeaseTick:
        if (state.lease_interval.poll(now)) taken = TakenSource{source};
        break;
      case LoopSource::Terminate:
        if (LoopSignals::take(state.signals.counts->terminate)) taken = TakenSource{source};
        break;
      case LoopSource::ApiRequest:
        taken = take_channel(state.api_requests, state.api_requests_enabled, source);
        break;
      case LoopSource::Stdin:
        taken = take_channel(state.stdin_lines, state.stdin_enabled, source);
        break;
      case LoopSource::ServiceEvent:
        // Behind a DM whose participants are still looked up, in order.
        if (!state.deferred_dm) taken = take_channel(state.service_events, state.service_events_enabled, source);
        break;
      case LoopSource::WorkerFrame:
        taken = take_channel(state.worker_frames, state.worker_frames_enabled, source);
        break;
      case LoopSource::MaintenanceTick:
        if (state.maintenance_interval.poll(now)) taken = TakenSource{source};
        break;
      case LoopSource::FinishedCall:
        taken = take_channel(state.finished_calls.receiver, state.finished_calls.enabled, source);
        break;
    }
    if (taken) return taken;
  }
  return std::nullopt;
}

asio::awaitable<void> run_taken_source(BrokerLoopState& state, TakenSource taken) {
  switch (taken.source) {
    case LoopSource::Interrupt:
      state.shutdown_requested = true;
      break;
    case LoopSource::LeaseTick:
      keep_lease_for_parent(state, SteadyClock::now());
      check_owner_lease(state, SteadyClock::now());
      break;
    case LoopSource::Terminate:
      log::info(kTarget, "received SIGTERM, shutting down");
      state.shutdown_requested = true;
      break;
    case LoopSource::ApiRequest:
      if (taken.closed) {
        state.api_requests_enabled = false;
      } else {
        auto handling = handle_api_request(std::move(std::get<ListenApiRequest>(taken.value)), state);
        co_await std::move(handling);
      }
      break;
    case LoopSource::Stdin:
      if (taken.closed) {
        state.stdin_enabled = false;
      } else {
        auto handling = handle_stdin_line(state, std::move(std::get<std::string>(taken.value)));
        co_await std::move(handling);
      }
      break;
    case LoopSource::ServiceEvent:
      if (taken.closed) {
        state.service_events_enabled = false;
      } else {
        auto handling =
            handle_vossmere_event(std::move(std::get<service::WorkspaceEvent>(taken.value)), state);
        co_await std::move(handling);
      }
      break;
    case LoopSource::WorkerFrame:
      if (taken.closed) {
        state.worker_frames_enabled = false;
      } else {
        auto handling = handle_worker_frame(state, std::move(std::get<worker::WorkerFrame>(taken.value)));
        co_await std::move(handling);
      }
      break;
    case LoopSource::MaintenanceTick: {
      auto tick = run_maintenance(state);
      co_await std::move(tick);
      break;
    }
    case LoopSource::FinishedCall:
      if (taken.closed) {
        state.finished_calls.enabled = false;
      } else {
        // The call object lives in `taken` while its turn runs.
        auto& finished = std::get<FinishedCall>(taken.value);
        auto finishing = finished(state);
        co_await std::move(finishing);
      }
      break;
  }
  // Whatever the turn did to the workers (a start, a release, a reap, a
  // restart), what they hold at the stream follows at once.
  requests::keep_stream_holds_if_changed(state);
}

asio::awaitable<void> run_broker_loop(BrokerLoopState& state) {
  auto ex = co_await asio::this_coro::executor;
  // Rings the wake-up when the next interval is due; set again only when
  // that point moves (after a tick), not each time the loop waits.
  net::Alarm alarm(ex, state.signals.wake);
  auto wake = state.signals.wake;
  // One notifier for every source, armed again only where it has run.
  const net::detail::Fire ring = [wake] { wake.notify_one(); };
  std::minstd_rand coin = seeded_coin();
  while (!state.shutdown_requested) {
    auto taken = poll_broker_select(state, random_start(coin), SteadyClock::now());
    if (taken) {
      auto running = run_taken_source(state, std::move(*taken));
      co_await std::move(running);
      continue;
    }
    // Nothing ready: one wake-up for every source, then poll again.
    if (state.api_requests_enabled) state.api_requests.on_ready_unless_armed(ring);
    if (state.stdin_enabled) state.stdin_lines.on_ready_unless_armed(ring);
    if (state.service_events_enabled && !state.deferred_dm) state.service_events.on_ready_unless_armed(ring);
    if (state.worker_frames_enabled) state.worker_frames.on_ready_unless_armed(ring);
    if (state.finished_calls.enabled) state.finished_calls.receiver.on_ready_unless_armed(ring);
    alarm.ring_at(std::min(state.maintenance_interval.next_due(), state.lease_interval.next_due()));
    auto woken = wake.notified();
    co_await std::move(woken);
  }
}

}  // namespace atb::runtime
