#pragma once
// Stopping a process for a test with SIGSTOP, and knowing it has stopped: a
// thread asleep in read() that is woken by the signal still takes the data
// that came in meanwhile before it stops, so a test that writes right after
// kill() may find its bytes read. Each thread is waited for until it shows
// the stopped state.

#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "e2e/broker/polling.hpp"

namespace atb_test {

// Whether every thread of `pid` is stopped ('T'); false once it is gone.
inline bool all_threads_stopped(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", ec);
  if (ec) return false;
  bool any = false;
  for (const auto& task : tasks) {
    std::ifstream in(task.path() / "stat");
    std::stringstream s;
    s << in.rdbuf();
    const std::string stat = s.str();
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= stat.size()) return false;
    if (stat[name_end + 2] != 'T') return false;
    any = true;
  }
  return any;
}

// Sends SIGSTOP and waits until the whole process has stopped.
inline bool stop_process(pid_t pid) {
  if (::kill(pid, SIGSTOP) != 0) return false;
  return holds_within([&] { return all_threads_stopped(pid); });
}

}  // namespace atb_test
