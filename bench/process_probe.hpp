#pragma once
// What /proc tells of another process: its CPU time, its memory and how
// often its threads were woken, for whole-process measurements; and where
// the broker under measure is and how it starts its workers.

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "broker/worker/launch.hpp"

namespace atb_bench {

// The broker under measure: ATB_BINARY from the environment, else the one
// built beside the benchmarks.
inline std::string broker_binary() {
  if (const char* v = std::getenv("ATB_BINARY")) return v;
#ifdef ATB_BINARY
  return ATB_BINARY;
#else
  const auto exe = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  return (exe / "../agent-trellan-broker").lexically_normal().string();
#endif
}

// A worker's command as the broker starts it: the small program of its kind
// beside the broker when there is one (`{"pty", AGENT}` becomes
// `{".../agent-trellan-broker-pty", AGENT}`).
inline std::vector<std::string> worker_command(std::vector<std::string> mode_args) {
  std::string program = broker_binary();
  atb::worker::prefer_small_program(program, mode_args);
  mode_args.insert(mode_args.begin(), std::move(program));
  return mode_args;
}

// The number in the line `name:` of /proc/PID/<file> (`status`,
// `smaps_rollup`; sizes there are in KiB); -1 when there is none, as once
// the process is gone.
inline long proc_field(pid_t pid, const std::string& file, const std::string& name) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/" + file);
  const std::string key = name + ":";
  for (std::string line; std::getline(f, line);)
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  return -1;
}

// Resident memory (VmRSS) of `pid` in KiB; 0 once it is gone.
inline long resident_kib(pid_t pid) {
  const long kib = proc_field(pid, "status", "VmRSS");
  return kib < 0 ? 0 : kib;
}

// The highest resident memory of `pid` (KiB) from `start` on, sampled every
// `every` on a thread of its own until stop().
class PeakResident {
 public:
  PeakResident(pid_t pid, long start, std::chrono::milliseconds every)
      : peak_(start), thread_([this, pid, every] {
          while (sampling_) {
            const long now = resident_kib(pid);
            if (now > peak_) peak_ = now;
            std::this_thread::sleep_for(every);
          }
        }) {}
  ~PeakResident() { stop(); }
  void stop() {
    sampling_ = false;
    if (thread_.joinable()) thread_.join();
  }
  long peak() const { return peak_; }

 private:
  std::atomic<bool> sampling_{true};
  std::atomic<long> peak_;
  std::thread thread_;
};

// User plus system CPU seconds of every thread of `pid`.
inline double process_cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  const auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(s.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU seconds, to the nanosecond, that the threads `pid` has now have run.
inline double threads_cpu_seconds(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  double total = 0;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(dir + "/" + e->d_name + "/schedstat");
    unsigned long long ns = 0;
    if (f >> ns) total += static_cast<double>(ns) / 1e9;
  }
  ::closedir(d);
  return total;
}

// Private (clean and dirty) memory of `pid` in KiB: what it holds that no
// other process shares.
inline long process_private_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  long kib = 0;
  while (std::getline(f, line)) {
    if (line.rfind("Private_Clean:", 0) == 0 || line.rfind("Private_Dirty:", 0) == 0)
      kib += std::atol(line.c_str() + line.find(':') + 1);
  }
  return kib;
}

// The number of threads `pid` has now.
inline long process_threads(pid_t pid) {
  const long threads = proc_field(pid, "status", "Threads");
  return threads < 0 ? 0 : threads;
}

// Context switches (voluntary and not) of every thread of `pid`: each one a
// wake-up of a thread that had been waiting or was put aside.
inline long process_context_switches(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  long total = 0;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(dir + "/" + e->d_name + "/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        total += std::atol(line.c_str() + line.find(':') + 1);
    }
  }
  ::closedir(d);
  return total;
}

// How long an idle measurement lasts: a minute, or ATB_BENCH_IDLE_SECS.
inline std::chrono::seconds idle_window() {
  if (const char* v = std::getenv("ATB_BENCH_IDLE_SECS")) return std::chrono::seconds(std::atoi(v));
  return std::chrono::seconds(60);
}

struct IdleCost {
  double cpu_percent = 0;         // of one core, over the window
  double wakeups_per_second = 0;  // context switches of its threads
  long private_kib = 0;           // at the end of the window
};

// Watches `pid` for `window` while the caller leaves it alone.
inline IdleCost watch_idle(pid_t pid, std::chrono::seconds window) {
  const double cpu0 = threads_cpu_seconds(pid);
  const long switches0 = process_context_switches(pid);
  const auto begin = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(window);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  IdleCost cost;
  cost.cpu_percent = (threads_cpu_seconds(pid) - cpu0) * 100.0 / secs;
  cost.wakeups_per_second = static_cast<double>(process_context_switches(pid) - switches0) / secs;
  cost.private_kib = process_private_kib(pid);
  return cost;
}

}  // namespace atb_bench
