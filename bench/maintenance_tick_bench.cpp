// g++ 12 misreads the coroutine frame allocator of Asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The maintenance tick as the main loop runs it: (a) one tick turn over 100
// idle workers with nothing due (goal: at most 0.5 ms), the whole turn the
// loop takes for it (the tick's steps and the stream holds' upkeep after
// it) over children that are not workers but hold a channel each as agents
// do, with the caches cleared before every tick as the real broker's half
// second asleep beside other processes leaves them; its "us_per_worker" is
// what BM_IdleBrokerCpu (idle_broker_bench.cpp) measures of a whole broker
// per idle agent per tick; (b) the turn of one worker's idle report (the
// frame each agent sends once its agent has been quiet for the idle
// threshold) among 100 and among 10 workers, which must not grow with the
// workers the broker holds; (c) one tick of a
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
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "broker/loop_state/loop_state.hpp"
#include "broker/runtime/event_loop.hpp"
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
    // The service stream's commands (the workspace bridge's channel): read
    // here after each turn, as the bridge would.
    auto commands = atb::net::make_channel<atb::service::BridgeCommand>(atb::worker::kWorkerFrameCapacity);
    state.stream_commands = commands.sender;
    state.default_membership.commands = std::move(commands.sender);
    commands_rx = std::move(commands.receiver);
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
  // One whole loop turn for `taken`, as run_broker_loop awaits it.
  void turn(atb::runtime::TakenSource taken) {
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto running = atb::runtime::run_taken_source(state, std::move(taken));
          co_await std::move(running);
          done = true;
        },
        asio::detached);
    io.restart();
    while (!done) io.run_one();
  }
  // What the turns sent on: the events for local listeners and the stream's commands.
  void drain() {
    while (events_rx.try_recv().value) {
    }
    while (commands_rx.try_recv().value) {
    }
  }
  // `count` idle workers, each a running child (so the tick's wait looks at
  // as many children as a broker with as many agents) holding one channel.
  bool add_idle_workers(int count, benchmark::State& bench) {
    for (int i = 0; i < count; ++i) {
      atb::child::ChildCommand command{"/bin/sleep", {"600"}};
      auto started = atb::child::ChildProcess::spawn(io.get_executor(), std::move(command));
      if (!started.ok()) {
        bench.SkipWithError(started.error().chain_text().c_str());
        return false;
      }
      atb::worker::WorkerHandle handle;
      handle.child = std::move(started).value();
      handle.spec.name = "idle-" + std::to_string(i);
      handle.spec.channels = {"general"};
      handle.started_at = handle.last_activity = Clock::now();
      state.workers.workers.emplace(handle.spec.name, std::move(handle));
      ++state.workers.roster_changes;
    }
    // Their first turn subscribes their channels; the idle ones come after.
    turn(atb::runtime::TakenSource{atb::runtime::LoopSource::MaintenanceTick});
    drain();
    return true;
  }

  asio::io_context io;
  std::filesystem::path dir;
  BrokerLoopState state;
  atb::runtime::FrameReceiver events_rx;
  atb::net::Receiver<atb::service::BridgeCommand> commands_rx;
};

// Reads through more memory than the processor's caches hold, so the next
// turn finds none of the loop's data there, as a broker's turn does after
// half a second asleep while other processes run.
void clear_caches() {
  static std::vector<std::uint64_t> sweep(64u << 17);  // 64 MiB
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < sweep.size(); i += 8) sum += ++sweep[i];
  benchmark::DoNotOptimize(sum);
}

void BM_TickHundredIdleWorkers(benchmark::State& bench) {
  TickBench b;
  if (!b.add_idle_workers(100, bench)) return;
  double turns_us = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    clear_caches();
    bench.ResumeTiming();
    const auto start = Clock::now();
    b.turn(atb::runtime::TakenSource{atb::runtime::LoopSource::MaintenanceTick});
    turns_us += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  }
  b.drain();
  const auto workers = static_cast<double>(b.state.workers.workers.size());
  bench.counters["goal_ms"] = 0.5;
  bench.counters["workers"] = workers;
  bench.counters["us_per_worker"] = turns_us / static_cast<double>(bench.iterations()) / workers;
}
BENCHMARK(BM_TickHundredIdleWorkers)->Unit(benchmark::kMillisecond)->UseRealTime();

// One idle report's turn (the frame parsed already, as the output task
// hands it over), among `range(0)` workers: the same with 10 as with 100.
void BM_IdleReportTurn(benchmark::State& bench) {
  TickBench b;
  const int workers = static_cast<int>(bench.range(0));
  if (!b.add_idle_workers(workers, bench)) return;
  const auto frame = nlohmann::json::parse(
      R"({"v":2,"type":"agent_idle","request_id":null,"payload":{"idle_secs":31}})");
  int i = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    b.drain();
    clear_caches();
    atb::runtime::TakenSource taken{atb::runtime::LoopSource::WorkerFrame,
                                    atb::worker::WorkerFrame{"idle-" + std::to_string(i++ % workers), frame}};
    bench.ResumeTiming();
    b.turn(std::move(taken));
  }
  b.drain();
  bench.counters["workers"] = workers;
}
BENCHMARK(BM_IdleReportTurn)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond)->UseRealTime();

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
