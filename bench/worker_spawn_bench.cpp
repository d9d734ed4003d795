// g++ 12 misreads the coroutine frame allocator of Asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Worker spawning as the broker's loop sees it: (a) how long one spawn of a
// generic PTY agent holds the loop (median, p99); (b) lines per second from a
// worker through the output task, beside a reader that splits and parses
// the same frames on the same kind of pipe, in alternating rounds; (c) ten idle real `pty` workers: the broker's memory per
// worker and each worker process's share of a core and private memory.
// The worker program is the fake worker beside the build (or ATB_FAKE_WORKER).

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "alternating_rounds.hpp"
#include "broker/worker/output_tasks.hpp"
#include "json/json.hpp"
#include "broker/worker/worker_registry.hpp"
#include "common/platform.hpp"
#include "process_probe.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

std::string beside(const char* env, const std::string& rel) {
  if (const char* v = std::getenv(env)) return v;
  auto exe = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  return (exe / rel).lexically_normal().string();
}

std::string fake_worker() {
  if (const char* v = std::getenv("ATB_FAKE_WORKER")) return v;
  auto exe = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  return (exe / "../tests/fake-worker").lexically_normal().string();
}

struct Runtime {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(ioc)};
  std::vector<std::thread> threads;
  Runtime() {
    atb::platform::ignore_sigpipe();
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ioc.run(); });
  }
  ~Runtime() {
    work.reset();
    ioc.stop();
    for (auto& t : threads) t.join();
  }
  template <class T>
  T run(asio::awaitable<T> op) {
    std::promise<T> done;
    auto fut = done.get_future();
    auto body = [](asio::awaitable<T> inner, std::promise<T>& p) -> asio::awaitable<void> {
      p.set_value(co_await std::move(inner));
    };
    asio::co_spawn(ioc, body(std::move(op), done), asio::detached);
    return fut.get();
  }
};

struct Setup {
  Runtime rt;
  atb::net::Receiver<atb::worker::WorkerFrame> rx;
  atb::worker::WorkerRegistry registry;
  Setup() {
    auto ch = atb::net::make_channel<atb::worker::WorkerFrame>(atb::worker::kWorkerFrameCapacity);
    rx = std::move(ch.receiver);
    auto dir = std::filesystem::temp_directory_path() / ("atb-bench-" + atb::platform::random_uuid_hex());
    registry = atb::worker::new_worker_registry(std::move(ch.sender), {}, dir / "logs", Clock::now());
    registry.worker_program = fake_worker();
  }
  atb::worker::SpawnInputs generic(const std::string& name) {
    atb::worker::SpawnInputs in;
    in.spec.name = name;
    in.spec.cli = "my-agent";
    return in;
  }
  void release_all() {
    std::vector<std::string> names;
    for (auto& [n, h] : registry.workers) names.push_back(n);
    for (auto& n : names) (void)rt.run(atb::worker::release_worker(registry, n));
  }
};

void BM_SpawnGenericPty(benchmark::State& state) {
  Setup s;
  std::vector<double> ms;
  int n = 0;
  for (auto _ : state) {
    for (int i = 0; i < 60; ++i) {
      auto begin = Clock::now();
      auto r = s.rt.run(atb::worker::spawn_worker(s.registry, s.generic("w" + std::to_string(n++))));
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
      if (!r.ok()) state.SkipWithError(r.error().chain_text().c_str());
    }
    s.release_all();
  }
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}
BENCHMARK(BM_SpawnGenericPty)->Iterations(1)->Unit(benchmark::kMillisecond);

constexpr long kLines = 200000;

double lines_per_sec_through_output_task(Setup& s) {
  atb::child::ChildCommand cmd{fake_worker(), {}};
  cmd.env = atb::child::EnvList{{"FAKE_WORKER_LINES", std::to_string(kLines)}};
  cmd.stdin_mode = atb::child::Stdio::Pipe;
  cmd.stdout_mode = atb::child::Stdio::Pipe;
  auto begin = Clock::now();
  auto proc = atb::child::ChildProcess::spawn(s.rt.ioc.get_executor(), std::move(cmd));
  atb::worker::OutputTask task{"b", "stdout", true, nullptr, s.registry.frame_tx};
  atb::worker::spawn_worker_log_tasks(s.rt.ioc.get_executor(), std::move(task),
                                      std::move(*proc->take_stdout()));
  long got = 0;
  auto drain = [&]() -> asio::awaitable<long> {
    long n = 0;
    while (n < kLines) {
      auto receiving = s.rx.recv();
      auto f = co_await std::move(receiving);
      if (!f) break;
      ++n;
    }
    co_return n;
  };
  got = s.rt.run(drain());
  double secs = std::chrono::duration<double>(Clock::now() - begin).count();
  return got / secs;
}

double lines_per_sec_bare_splitter(Setup& s) {
  atb::child::ChildCommand cmd{fake_worker(), {}};
  cmd.env = atb::child::EnvList{{"FAKE_WORKER_LINES", std::to_string(kLines)}};
  cmd.stdin_mode = atb::child::Stdio::Pipe;
  cmd.stdout_mode = atb::child::Stdio::Pipe;
  auto begin = Clock::now();
  auto proc = atb::child::ChildProcess::spawn(s.rt.ioc.get_executor(), std::move(cmd));
  auto pipe = std::move(*proc->take_stdout());
  // Each line parsed as the task parses it; only the task's own way of
  // handing frames on is left out.
  auto split = [&]() -> asio::awaitable<long> {
    char buf[8192];
    std::string pending;
    long n = 0;
    while (n < kLines) {
      auto reading = pipe.read_some(buf, sizeof buf);
      auto r = co_await std::move(reading);
      if (!r.ok() || *r == 0) break;
      std::string_view chunk(buf, *r);
      for (auto nl = chunk.find('\n'); nl != std::string_view::npos; nl = chunk.find('\n')) {
        pending.append(chunk.substr(0, nl));
        chunk.remove_prefix(nl + 1);
        auto parsed = atb::json::json_value_from_str(pending);
        benchmark::DoNotOptimize(parsed);
        pending.clear();
        ++n;
      }
      pending.append(chunk);
    }
    co_return n;
  };
  long got = s.rt.run(split());
  double secs = std::chrono::duration<double>(Clock::now() - begin).count();
  return got / secs;
}

// The output task against a reader that splits and parses the same frames,
// in alternating rounds.
void BM_OutputTaskLines(benchmark::State& state) {
  Setup s;
  const int rounds = std::getenv("ATB_BENCH_ROUNDS") ? std::atoi(std::getenv("ATB_BENCH_ROUNDS")) : 5;
  for (auto _ : state) {
    double task = 0, bare = 0;
    atb_bench::RoundRatios ratios = atb_bench::alternate_rounds(
        rounds,
        [&] {
          double rate = lines_per_sec_through_output_task(s);
          task += rate / rounds;
          return rate;
        },
        [&] {
          double rate = lines_per_sec_bare_splitter(s);
          bare += rate / rounds;
          return rate;
        });
    state.counters["task_lines_per_s"] = task;
    state.counters["parsing_reader_lines_per_s"] = bare;
    ratios.report(state, "ratio");
    std::printf("output task: %.0f lines/s; reader parsing the same frames %.0f lines/s; median ratio of %zu "
                "rounds %.2f [%.2f..%.2f]\n",
                task, bare, ratios.ratios.size(), ratios.median(), ratios.lowest(), ratios.highest());
  }
}
BENCHMARK(BM_OutputTaskLines)->Iterations(1)->Unit(benchmark::kMillisecond);

// Ten real `pty` workers (and the warm-up one) spawned as the broker spawns them, each with a quiet
// agent: once all have reported ready, the broker's memory per worker, and
// each worker process's share of a core and private memory over the idle window.
void BM_IdleWorkerMemory(benchmark::State& state) {
  constexpr int kWorkers = 10;
  Setup s;
  s.registry.worker_program = atb_bench::broker_binary();
  const std::string agent = beside("ATB_FAKE_ECHO_AGENT", "../tests/fake-echo-agent");
  for (auto _ : state) {
    // One spawn first so one-time allocations do not count.
    auto warm = s.generic("warm");
    warm.spec.cli = agent;
    (void)s.rt.run(atb::worker::spawn_worker(s.registry, warm));
    long before = atb_bench::resident_kib(::getpid());
    for (int i = 0; i < kWorkers; ++i) {
      auto in = s.generic("i" + std::to_string(i));
      in.spec.cli = agent;
      auto r = s.rt.run(atb::worker::spawn_worker(s.registry, in));
      if (!r.ok()) {
        state.SkipWithError(r.error().chain_text().c_str());
        return;
      }
    }
    // The frames are drained as the broker would; the window starts once every worker is ready.
    auto ready = [&]() -> asio::awaitable<int> {
      int n = 0;
      while (n < kWorkers + 1) {
        auto receiving = s.rx.recv();
        auto f = co_await std::move(receiving);
        if (!f) break;
        if (f->value.value("type", "") == "worker_ready") ++n;
      }
      co_return n;
    };
    if (s.rt.run(ready()) < kWorkers + 1) {
      state.SkipWithError("not every worker reported ready");
      return;
    }
    long after = atb_bench::resident_kib(::getpid());
    std::vector<pid_t> pids;
    for (auto& [name, handle] : s.registry.workers) {
      if (auto id = handle.child.id()) pids.push_back(static_cast<pid_t>(*id));
    }
    const auto window = atb_bench::idle_window();
    std::vector<double> cpu0;
    std::vector<long> switches0;
    for (pid_t p : pids) {
      cpu0.push_back(atb_bench::threads_cpu_seconds(p));
      switches0.push_back(atb_bench::process_context_switches(p));
    }
    const auto begin = Clock::now();
    std::this_thread::sleep_for(window);
    const double secs = std::chrono::duration<double>(Clock::now() - begin).count();
    double cpu = 0, wakeups = 0, private_kib = 0;
    for (size_t i = 0; i < pids.size(); ++i) {
      cpu += (atb_bench::threads_cpu_seconds(pids[i]) - cpu0[i]) * 100.0 / secs;
      wakeups += static_cast<double>(atb_bench::process_context_switches(pids[i]) - switches0[i]) / secs;
      private_kib += static_cast<double>(atb_bench::process_private_kib(pids[i]));
    }
    const double n = static_cast<double>(std::max<size_t>(pids.size(), 1));
    state.counters["broker_kib_per_idle_worker"] = static_cast<double>(after - before) / kWorkers;
    state.counters["worker_cpu_percent"] = cpu / n;
    state.counters["worker_wakeups_per_s"] = wakeups / n;
    state.counters["worker_private_kib"] = private_kib / n;
    std::printf(
        "%zu idle pty workers over %lld s, each: %.3f %% of a core (goal <= 0.05), %.1f wake-ups/s, "
        "%.0f KiB private; broker %.0f KiB per worker\n",
        pids.size(), static_cast<long long>(window.count()), cpu / n, wakeups / n, private_kib / n,
        static_cast<double>(after - before) / kWorkers);
    s.release_all();
  }
}
BENCHMARK(BM_IdleWorkerMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
