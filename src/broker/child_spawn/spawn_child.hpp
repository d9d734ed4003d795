#pragma once
// Starts a child program with fork and exec, for the workers that need set-up
// in the child before exec: its own process group, piped standard streams, a
// parent-death signal. Everything the child needs is prepared before the fork,
// so the child runs only async-signal-safe calls.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace atb::child_spawn {

struct SpawnSpec {
  std::string program;            // a bare name, found on PATH, or a path
  std::vector<std::string> args;  // without the program itself
  // Set over the inherited environment, in order.
  std::vector<std::pair<std::string, std::string>> env_set;
  std::optional<std::string> cwd;
  bool stdin_pipe = false;        // else the null device
  bool kill_with_parent = false;  // SIGKILL when the spawning thread ends
};

// The child leads its own process group (its id is the pid). Unused pipe
// ends are -1; the others are close-on-exec and owned by the caller.
struct SpawnedChild {
  pid_t pid = -1;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// The error's message is the system's text for the failure, with its number.
Result<SpawnedChild> spawn_child(const SpawnSpec& spec);

struct ChildStatus {
  std::optional<std::int32_t> code;  // none when ended by a signal
  int signal = 0;
};

// Waits for the child to end and reaps it.
Result<ChildStatus> wait_child(pid_t pid);

// Signals the whole group; a group that is gone already is no error.
void signal_group(pid_t group, int sig);

// "SIGTERM" and the like; "signal N" for numbers without a name.
std::string signal_name(int sig);

// The system's text for an error number, as "No such file or directory (os error 2)".
std::string os_error_text(int err);

}  // namespace atb::child_spawn
