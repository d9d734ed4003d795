// Output throughput of a PtySession (reader thread, emulator, output channel)
// while its child writes 64 MiB, against the same child under `script -qfc`
// (a plain pty copy loop) in alternating rounds; and what a real idle `pty`
// worker process costs: its share of a core and its private memory.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "alternating_rounds.hpp"
#include "bench_child.hpp"
#include "broker/terminal/pty_session.hpp"
#include "process_probe.hpp"

extern char** environ;

namespace {

using namespace atb::terminal;
using Clock = std::chrono::steady_clock;

constexpr long kBytes = 64L * 1024 * 1024;

// One line of the flood, as `yes` repeats it.
constexpr const char* kFloodLine = "The quick brown fox jumps over the lazy dog 0123456789 abcdefghij";

std::string flood_command() {
  return "yes '" + std::string(kFloodLine) + "' | head -c " + std::to_string(kBytes);
}

std::string beside(const char* env, const std::string& rel) {
  if (const char* v = std::getenv(env)) return v;
  auto exe = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  return (exe / rel).lexically_normal().string();
}

std::string find_script() {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    std::string path = std::string(dir) + "/script";
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// Seconds for the session to pass every byte of the child's output on.
double session_seconds(size_t& bytes_out, size_t& chunks_out) {
  auto start = Clock::now();
  auto session = spawn_pty_session("/bin/sh", {"-c", flood_command()}, 24, 80);
  if (!session.ok()) return -1;
  size_t bytes = 0, chunks = 0;
  while (auto chunk = (*session)->output.recv()) {
    bytes += chunk->size();
    ++chunks;
  }
  chunks_out = chunks;
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  shutdown_pty_session(**session);
  bytes_out = bytes;
  return secs;
}

// Seconds for `script` to copy the same child's output to /dev/null.
double script_seconds(const std::string& script) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string cmd = flood_command();
  const char* argv[] = {script.c_str(), "-qfc", cmd.c_str(), "/dev/null", nullptr};
  auto start = Clock::now();
  pid_t pid = 0;
  int rc = posix_spawn(&pid, script.c_str(), &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_PtyOutputThroughput(benchmark::State& state) {
  const std::string script = find_script();
  const int rounds = std::getenv("ATB_BENCH_ROUNDS") ? std::atoi(std::getenv("ATB_BENCH_ROUNDS")) : 5;
  for (auto _ : state) {
    size_t bytes = 0, chunks = 0;
    double session_total = 0, script_total = 0;
    int session_runs = 0, script_runs = 0;
    bool failed = false;
    auto ours = [&]() -> double {
      double secs = session_seconds(bytes, chunks);
      if (secs <= 0) {
        failed = true;
        return 0;
      }
      session_total += secs;
      ++session_runs;
      return 1.0 / secs;
    };
    auto reference = [&]() -> double {
      if (script.empty()) return 0;
      double secs = script_seconds(script);
      if (secs <= 0) return 0;
      script_total += secs;
      ++script_runs;
      return 1.0 / secs;
    };
    atb_bench::RoundRatios ratios = atb_bench::alternate_rounds(rounds, ours, reference);
    if (failed) {
      state.SkipWithError("could not spawn the flooding child");
      return;
    }
    const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
    const double pty = session_total / session_runs;
    state.counters["session_MiB_per_s"] = mib / pty;
    state.counters["chunks"] = static_cast<double>(chunks);
    std::printf("PtySession: %.1f MiB in %.3f s (%.1f MiB/s), %zu chunks in its last round\n", mib, pty,
                mib / pty, chunks);
    if (script_runs == 0) {
      std::printf("script not found or failed: no raw pty comparison\n");
      continue;
    }
    const double raw = script_total / script_runs;
    state.counters["script_MiB_per_s"] = mib / raw;
    ratios.report(state, "ratio");
    std::printf(
        "script -qfc: %.3f s (%.1f MiB/s); session/raw median of %zu rounds = %.2f [%.2f..%.2f] (goal >= "
        "0.80)\n",
        raw, mib / raw, ratios.ratios.size(), ratios.median(), ratios.lowest(), ratios.highest());
  }
}
BENCHMARK(BM_PtyOutputThroughput)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A real `pty` worker with a quiet agent, once it has reported ready: the
// share of a core it burns and the private memory it holds over the idle window.
void BM_PtyIdleSessionMemory(benchmark::State& state) {
  for (auto _ : state) {
    atb_bench::BenchChild worker(
        atb_bench::worker_command({"pty", beside("ATB_FAKE_ECHO_AGENT", "../tests/fake-echo-agent")}),
        {{"AGENT_TRELLAN_BROKER_LOG", "off"}});
    worker.send(R"({"v":2,"type":"init_worker","request_id":"i1","payload":{"agent":{"name":"idle"}}})");
    bool ready = false;
    while (auto line = worker.line()) {
      if (line->find("\"worker_ready\"") != std::string::npos) {
        ready = true;
        break;
      }
    }
    if (!ready) {
      state.SkipWithError("the worker never reported ready");
      return;
    }
    const auto window = atb_bench::idle_window();
    const atb_bench::IdleCost cost = atb_bench::watch_idle(worker.pid, window);
    state.counters["idle_cpu_percent"] = cost.cpu_percent;
    state.counters["idle_wakeups_per_s"] = cost.wakeups_per_second;
    state.counters["idle_private_KiB"] = static_cast<double>(cost.private_kib);
    std::printf(
        "idle pty worker over %lld s: %.3f %% of a core (goal <= 0.05), %.1f wake-ups/s, %ld KiB private\n",
        static_cast<long long>(window.count()), cost.cpu_percent, cost.wakeups_per_second, cost.private_kib);
  }
}
BENCHMARK(BM_PtyIdleSessionMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The emulator alone, fed the flood's text as the terminal gives it (line
// feeds made CR LF) in chunks of the session's largest size: what parsing
// costs the parser thread, beside what the terminal itself can carry.
void BM_EmulatorFeed(benchmark::State& state) {
  std::string line(kFloodLine);
  line += "\r\n";
  std::string chunk;
  while (chunk.size() + line.size() <= kReadChunkBytes) chunk += line;
  TerminalEmulator emulator(24, 80, [](std::string_view) {});
  size_t bytes = 0;
  for (auto _ : state) {
    emulator.feed(chunk);
    bytes += chunk.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EmulatorFeed);

}  // namespace
