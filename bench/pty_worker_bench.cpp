// Whole-process measurements of the `pty` worker: resident memory when idle,
// output throughput against a raw pseudo-terminal read loop (alternating
// rounds), CPU per 1,000 deliveries.
// Looks for the program and the fake agent beside the benchmark's build folder
// (or ATB_BINARY / ATB_FAKE_ECHO_AGENT).
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "alternating_rounds.hpp"
#include "json/json.hpp"
#include "process_probe.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string beside(const char* env, const std::string& rel) {
  if (const char* v = std::getenv(env)) return v;
  auto exe = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  return (exe / rel).lexically_normal().string();
}
std::string fake_agent() {
  return beside("ATB_FAKE_ECHO_AGENT", "../tests/fake-echo-agent");
}

struct Worker {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  std::string buf;
  size_t taken = 0;    // bytes of `buf` already returned as frames
  size_t scanned = 0;  // bytes of `buf` known to hold no line feed past `taken`

  Worker(const std::vector<std::pair<std::string, std::string>>& env) {
    int a[2], b[2];
    if (::pipe2(a, O_CLOEXEC) != 0 || ::pipe2(b, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, a[0], 0);
    posix_spawn_file_actions_adddup2(&fa, b[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // Started as the broker starts it.
    std::vector<std::string> args = atb_bench::worker_command({"pty", fake_agent()});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string& bin = args.front();
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) env_s.emplace_back(*e);
    env_s.emplace_back("AGENT_TRELLAN_BROKER_LOG=off");
    for (auto& [k, v] : env) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    ::close(a[0]);
    ::close(b[1]);
    in = a[1];
    out = b[0];
  }
  ~Worker() {
    ::close(in);
    ::kill(pid, SIGKILL);
    int st;
    ::waitpid(pid, &st, 0);
    ::close(out);
  }
  void send(const std::string& line) {
    std::string l = line + "\n";
    for (size_t d = 0; d < l.size();) {
      ssize_t n = ::write(in, l.data() + d, l.size() - d);
      if (n <= 0) return;
      d += static_cast<size_t>(n);
    }
  }
  // The next frame, or null at the end of output. Frames are read as the
  // broker reads them (its own JSON reader), so the reader costs what the
  // broker's does and not more.
  nlohmann::json next() {
    for (;;) {
      size_t nl = buf.find('\n', scanned);
      if (nl != std::string::npos) {
        auto parsed = atb::json::json_value_from_str(std::string_view(buf).substr(taken, nl - taken));
        taken = scanned = nl + 1;
        return parsed.ok() ? std::move(parsed).value() : nlohmann::json::object();
      }
      scanned = buf.size();
      if (taken > 0) {
        buf.erase(0, taken);
        scanned -= taken;
        taken = 0;
      }
      char chunk[65536];
      ssize_t n = ::read(out, chunk, sizeof chunk);
      if (n <= 0) return nullptr;
      buf.append(chunk, static_cast<size_t>(n));
    }
  }
  // To the nanosecond: a few dozen deliveries take well under a clock tick each.
  double cpu_seconds() const { return atb_bench::threads_cpu_seconds(pid); }
  double rss_mib() const { return static_cast<double>(atb_bench::resident_kib(pid)) / 1024.0; }
};

constexpr long kFloodBytes = 64L * 1024 * 1024;

// Seconds until the agent's flood has been read by a plain read loop on the
// master side of a pseudo-terminal of its own: the floor for any reader.
double raw_pty_seconds() {
  const std::string agent = fake_agent();
  ::setenv("FAKE_FLOOD", std::to_string(kFloodBytes).c_str(), 1);
  auto start = Clock::now();
  struct winsize ws {};
  ws.ws_row = 24;
  ws.ws_col = 80;
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid == 0) {
    ::execl(agent.c_str(), agent.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::unsetenv("FAKE_FLOOD");
  if (pid < 0) return 0;
  std::string tail;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    tail.append(buf, static_cast<size_t>(n));
    if (tail.find("flood done") != std::string::npos) break;
    if (tail.size() > 64) tail.erase(0, tail.size() - 64);
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  ::kill(pid, SIGKILL);
  int st;
  ::waitpid(pid, &st, 0);
  ::close(master);
  return secs;
}

double worker_stream_seconds(uint64_t* streamed) {
  auto start = Clock::now();
  Worker w({{"FAKE_FLOOD", std::to_string(kFloodBytes)}});
  std::string tail;
  *streamed = 0;
  for (auto f = w.next(); !f.is_null(); f = w.next()) {
    if (f.value("type", "") != "worker_stream") continue;
    const auto& chunk = f["payload"]["chunk"].get_ref<const std::string&>();
    *streamed += chunk.size();
    tail += chunk;
    if (tail.find("flood done") != std::string::npos) break;
    if (tail.size() > 64) tail.erase(0, tail.size() - 64);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_PtyWorkerWholeProcess(benchmark::State& bm) {
  for (auto _ : bm) {
    // (a) Resident memory of an idle worker with a quiet agent.
    double rss = 0;
    long threads = 0;
    {
      Worker w({});
      std::this_thread::sleep_for(1500ms);
      rss = w.rss_mib();
      threads = atb_bench::process_threads(w.pid);
    }
    // (b) Output throughput, worker to frames, against a raw pty read loop,
    // in alternating rounds.
    const int rounds = std::getenv("ATB_BENCH_ROUNDS") ? std::atoi(std::getenv("ATB_BENCH_ROUNDS")) : 5;
    uint64_t streamed = 0;
    double raw_total = 0, through_total = 0;
    int raw_runs = 0, through_runs = 0;
    atb_bench::RoundRatios ratios = atb_bench::alternate_rounds(
        rounds,
        [&]() -> double {
          double secs = worker_stream_seconds(&streamed);
          if (secs <= 0) return 0;
          through_total += secs;
          ++through_runs;
          return 1.0 / secs;
        },
        [&]() -> double {
          double secs = raw_pty_seconds();
          if (secs <= 0) return 0;
          raw_total += secs;
          ++raw_runs;
          return 1.0 / secs;
        });
    const double raw = raw_runs ? raw_total / raw_runs : 0;
    const double through = through_runs ? through_total / through_runs : 0;
    const double ratio = ratios.median();
    // (c) Worker CPU time per 1,000 deliveries to an agent that echoes at once.
    int count = std::getenv("ATB_BENCH_DELIVERIES") ? std::atoi(std::getenv("ATB_BENCH_DELIVERIES")) : 100;
    double cpu_per_1000 = 0;
    {
      Worker w({});
      // Start-up is not part of a delivery: the count starts once the agent shows its prompt.
      std::string shown;
      for (auto f = w.next(); !f.is_null(); f = w.next()) {
        if (f.value("type", "") != "worker_stream") continue;
        shown += f["payload"]["chunk"].get<std::string>();
        if (shown.find("> ") != std::string::npos) break;
      }
      double cpu0 = w.cpu_seconds();
      for (int i = 0; i < count; ++i) {
        nlohmann::json f = {{"v", 2},
                            {"type", "deliver_trellan"},
                            {"request_id", nullptr},
                            {"payload",
                             {{"delivery_id", "d" + std::to_string(i)},
                              {"event_id", "e"},
                              {"from", "bench"},
                              {"target", "agent"},
                              {"body", "message number " + std::to_string(i)}}}};
        w.send(f.dump());
      }
      int verified = 0;
      for (auto f = w.next(); !f.is_null() && verified < count; f = w.next()) {
        if (f.value("type", "") == "delivery_verified") ++verified;
      }
      cpu_per_1000 = (w.cpu_seconds() - cpu0) * 1000.0 / count;
    }
    std::printf("pty worker idle: %ld threads (goal <= 4), RSS %.2f MiB (goal <= 8)\n", threads, rss);
    std::printf(
        "pty worker stream throughput: %.1f MiB/s vs raw pty read loop %.1f MiB/s, median ratio of %zu "
        "rounds "
        "%.2f [%.2f..%.2f] (goal >= 0.8)\n",
        static_cast<double>(streamed) / (1 << 20) / through,
        static_cast<double>(kFloodBytes) / (1 << 20) / raw, ratios.ratios.size(), ratio, ratios.lowest(),
        ratios.highest());
    std::printf(
        "pty worker CPU per 1000 deliveries: %.3f s (measured over %d, start-up excluded; goal <= 1.5)\n",
        cpu_per_1000, count);
    bm.counters["idle_rss_mib"] = rss;
    bm.counters["idle_threads"] = static_cast<double>(threads);
    ratios.report(bm, "stream_ratio");
    bm.counters["cpu_s_per_1000_deliveries"] = cpu_per_1000;
  }
}
BENCHMARK(BM_PtyWorkerWholeProcess)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
