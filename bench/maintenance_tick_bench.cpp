// g++ 12 misreads the coroutine frame allocator of Asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The maintenance tick as the main loop runs it: (a) one tick over 100 idle
// workers with nothing due (goal: at most 0.5 ms), the tick's own steps in
// this process over children that are not workers (what a whole broker
// spends per idle agent, its worker's frames and the loop's other turns
// with it, is BM_IdleBrokerCpu's figure, in idle_broker_bench.cpp); (b) one tick of a
// persistent broker holding 10,000 pending deliveries, none due and one
// changed since the last tick, so the tick is mostly the pending file's
// snapshot (a walk of the table on the loop; the text made and the file
// written by the writer's thread), beside bare serialisation of the same
// list (goals: at most 25 ms, ratio at most 1.5).

#include <benchmark/benchmark.h>

#include "alternating_rounds.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "broker/loop_state/loop_state.hpp"
#include "broker/runtime/maintenance/maintenance.hpp"
#include "broker/loop_state/pending_file.hpp"
#include "broker/types/pending_delivery.hpp"
#include "common/child_process.hpp"

namespace {

namespace asio = boost::asio;
using atb::runtime::BrokerLoopState;
using Clock = std::chrono::steady_clock;

struct TickBench {
  TickBench() {
    char pattern[] = "/tmp/atb-tick-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    auto frames = atb::net::make_channel<atb::worker::WorkerFrame>(atb::worker::kWorkerFrameCapacity);
    auto events =
        atb::net::make_channel<atb::protocol::ProtocolEnvelope>(atb::runtime::kBrokerOutboundCapacity);
    state.workers =
        atb::worker::new_worker_registry(std::move(frames.sender), {}, dir / "logs", Clock::now());
    state.worker_frames = std::move(frames.receiver);
    state.api_events = std::move(events.sender);
    events_rx = std::move(events.receiver);
  }
  ~TickBench() {
    for (auto& [name, handle] : state.workers.workers) handle.child.signal_group(SIGKILL);
    state.workers.workers.clear();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void tick() {
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto ticking = atb::runtime::maintenance::run_maintenance_at(state, Clock::now());
          co_await std::move(ticking);
          done = true;
        },
        asio::detached);
    io.restart();
    while (!done) io.run_one();
  }

  asio::io_context io;
  std::filesystem::path dir;
  BrokerLoopState state;
  atb::runtime::FrameReceiver events_rx;
};

void BM_TickHundredIdleWorkers(benchmark::State& bench) {
  TickBench b;
  for (int i = 0; i < 100; ++i) {
    atb::child::ChildCommand command{"/bin/sleep", {"600"}};
    auto started = atb::child::ChildProcess::spawn(b.io.get_executor(), std::move(command));
    if (!started.ok()) {
      bench.SkipWithError(started.error().chain_text().c_str());
      return;
    }
    atb::worker::WorkerHandle handle;
    handle.child = std::move(started).value();
    handle.spec.name = "idle-" + std::to_string(i);
    b.state.workers.workers.emplace(handle.spec.name, std::move(handle));
  }
  for (auto _ : bench) b.tick();
  bench.counters["goal_ms"] = 0.5;
  bench.counters["workers"] = static_cast<double>(b.state.workers.workers.size());
}
BENCHMARK(BM_TickHundredIdleWorkers)->Unit(benchmark::kMillisecond)->UseRealTime();

atb::runtime::PendingDeliveries ten_thousand_pending() {
  atb::runtime::PendingDeliveries pending;
  const auto later = Clock::now() + std::chrono::hours(24);
  for (int i = 0; i < 10000; ++i) {
    atb::runtime::PendingDelivery p;
    p.worker_name = "worker-" + std::to_string(i % 50);
    p.delivery.delivery_id = "del_" + std::to_string(100000 + i);
    p.delivery.event_id = "evt_" + std::to_string(i);
    p.delivery.from = "Lead";
    p.delivery.target = p.worker_name;
    p.delivery.body = "please look at item " + std::to_string(i) + " and report back when it is done";
    p.attempts = 1;
    p.next_retry_at = later;
    p.queued_at_ms = 1'700'000'000'000ULL + static_cast<std::uint64_t>(i);
    pending.emplace(p.delivery.delivery_id, std::move(p));
  }
  return pending;
}

void BM_PersistentTickTenThousandPending(benchmark::State& bench) {
  TickBench b;
  b.state.runtime_paths.persist = true;
  b.state.runtime_paths.state_path = b.dir / "state-broker.json";
  b.state.runtime_paths.pending_path = b.dir / "pending-broker.json";
  b.state.pending_deliveries = ten_thousand_pending();
  // The reference in the same run and under the same load: after each tick,
  // the text alone into a buffer of its own.
  // Which goes first swaps every round; the ratio is the median of the rounds' ratios.
  std::string text;
  double tick_ms = 0;
  double serialise_ms = 0;
  atb_bench::RoundRatios rounds;
  auto& changing = b.state.pending_deliveries.begin()->second;
  int round = 0;
  for (auto _ : bench) {
    double tick = 0, serialise = 0;
    auto tick_once = [&] {
      ++changing.attempts;  // a table that changed is handed to the writer
      auto start = Clock::now();
      b.tick();
      tick = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      bench.PauseTiming();
      // Ticks are 500 ms apart: the previous file is on disk before the next one.
      b.state.pending_file_writer.flush();
      bench.ResumeTiming();
    };
    auto serialise_once = [&] {
      bench.PauseTiming();
      auto start = Clock::now();
      atb::runtime::pending_file_text(b.state.pending_deliveries, text);
      serialise = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      bench.ResumeTiming();
    };
    if (round++ % 2 == 0) {
      tick_once();
      serialise_once();
    } else {
      serialise_once();
      tick_once();
    }
    tick_ms += tick;
    serialise_ms += serialise;
    if (serialise > 0) rounds.ratios.push_back(tick / serialise);
  }
  bench.counters["goal_ms"] = 25;
  bench.counters["serialise_ms"] = serialise_ms / static_cast<double>(bench.iterations());
  bench.counters["tick_ms"] = tick_ms / static_cast<double>(bench.iterations());
  rounds.report(bench, "ratio");
  bench.counters["ratio_goal"] = 1.5;
  bench.counters["file_bytes"] =
      static_cast<double>(std::filesystem::file_size(b.state.runtime_paths.pending_path));
}
BENCHMARK(BM_PersistentTickTenThousandPending)->Unit(benchmark::kMillisecond)->UseRealTime();


}  // namespace
