// Output throughput of a PtySession (reader thread, emulator, output channel)
// while its child writes 64 MiB, against the same child under `script -qfc`
// (a plain pty copy loop) in the same run; and the memory an idle session holds.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "broker/terminal/pty_session.hpp"

extern char** environ;

namespace {

using namespace atb::terminal;
using Clock = std::chrono::steady_clock;

constexpr long kBytes = 64L * 1024 * 1024;

std::string flood_command() {
  return "yes 'The quick brown fox jumps over the lazy dog 0123456789 abcdefghij' | head -c " +
         std::to_string(kBytes);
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

long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

void BM_PtyOutputThroughput(benchmark::State& state) {
  const std::string script = find_script();
  for (auto _ : state) {
    size_t bytes = 0, chunks = 0;
    double pty = session_seconds(bytes, chunks);
    if (pty <= 0) {
      state.SkipWithError("could not spawn the flooding child");
      return;
    }
    double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
    state.counters["session_MiB_per_s"] = mib / pty;
    state.counters["chunks"] = static_cast<double>(chunks);
    std::printf("PtySession: %.1f MiB in %.3f s (%.1f MiB/s), %zu chunks\n", mib, pty, mib / pty, chunks);
    if (script.empty()) {
      std::printf("script not found: no raw pty comparison\n");
      continue;
    }
    double raw = script_seconds(script);
    if (raw <= 0) {
      state.SkipWithError("could not run script");
      return;
    }
    state.counters["script_MiB_per_s"] = mib / raw;
    state.counters["ratio"] = raw / pty;
    std::printf("script -qfc: %.3f s (%.1f MiB/s); ratio session/raw = %.2f (goal >= 0.80)\n", raw, mib / raw,
                raw / pty);
  }
}
BENCHMARK(BM_PtyOutputThroughput)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PtyIdleSessionMemory(benchmark::State& state) {
  for (auto _ : state) {
    long before = resident_kib();
    auto session = spawn_pty_session("/bin/sh", {"-c", "echo idle; exec sleep 300"}, 24, 80);
    if (!session.ok()) {
      state.SkipWithError("could not spawn an idle child");
      return;
    }
    auto first = (*session)->output.recv();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long after = resident_kib();
    state.counters["idle_session_rss_KiB"] = static_cast<double>(after - before);
    std::printf("idle PtySession: %ld KiB resident (process %ld KiB)\n", after - before, after);
    shutdown_pty_session(**session);
  }
}
BENCHMARK(BM_PtyIdleSessionMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
