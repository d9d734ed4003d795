#pragma once
// Blocking child processes for thread-driven callers (swarm's child broker,
// one-shot captures): started with posix_spawn in a process group of their own,
// every descriptor of ours close-on-exec, standard streams piped, inherited
// or tied to the null device; waited for with an optional limit, killed, and
// reaped by whoever waits for them.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace atb::blocking_child {

enum class Stdio { Null, Inherit, Pipe };

struct ChildSpec {
  // Looked up on PATH when it holds no "/".
  std::string program;
  std::vector<std::string> args;  // without the program itself
  std::optional<std::filesystem::path> cwd;
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Inherit;
  Stdio stderr_mode = Stdio::Inherit;
};

// How a child ended.
struct ExitStatus {
  std::optional<int> code;  // absent when a signal ended it
  int signal = 0;
  bool success() const { return code && *code == 0; }
};

class ChildProcess {
 public:
  // Fails with the system's text when the program can't be started.
  static Result<ChildProcess> spawn(const ChildSpec& spec);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Closes our pipe ends; neither stops nor waits for the process.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Our ends of the piped streams, -1 when not piped or already taken. A
  // taken descriptor belongs to the caller.
  int take_stdin();
  int take_stdout();
  int take_stderr();

  // Waits until the child has ended, at most `limit` when given; nothing when
  // it is still running at the limit. Reaps it. Safe to call again after it ended.
  std::optional<ExitStatus> wait(std::optional<std::chrono::milliseconds> limit = std::nullopt);
  // SIGKILL to the child's process group; does nothing once it was reaped.
  void kill();

 private:
  ChildProcess() = default;
  void close_all();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  std::optional<ExitStatus> status_;
};

// Runs a program with empty standard input and its standard error on the
// null device, and collects its standard output. Fails when it can't start.
struct CapturedRun {
  ExitStatus status;
  std::string out;
};
Result<CapturedRun> run_and_capture(const std::string& program, const std::vector<std::string>& args);

// Writes all of `data`, retrying after interruptions; false on any error.
bool write_all_fd(int fd, const void* data, std::size_t size);

}  // namespace atb::blocking_child
