#pragma once
// The child-process layer's face for thread-driven callers (swarm's child
// broker, one-shot captures, headless agent runs, the Codex app server):
// started by `start_child` like every child, with our ends of its pipes as
// plain descriptors and waits that block the calling thread.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/child_process.hpp"
#include "common/error.hpp"

namespace atb::child {

class BlockingChild {
 public:
  static Result<BlockingChild> spawn(const ChildCommand& command);

  BlockingChild(BlockingChild&& other) noexcept;
  BlockingChild& operator=(BlockingChild&& other) noexcept;
  BlockingChild(const BlockingChild&) = delete;
  BlockingChild& operator=(const BlockingChild&) = delete;
  // Closes our pipe ends; neither stops nor waits for the process.
  ~BlockingChild();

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
  BlockingChild() = default;
  void close_all();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  std::optional<ExitStatus> status_;
};

// Waits for a child started without a handle to end, and reaps it.
Result<ExitStatus> wait_blocking(pid_t pid);

// Runs a program with empty standard input and its standard error on the
// null device, and collects its standard output. Fails when it can't start.
struct BlockingCapture {
  ExitStatus status;
  std::string out;
};
Result<BlockingCapture> run_and_capture(const std::string& program, const std::vector<std::string>& args);

// Writes all of `data`, retrying after interruptions; false on any error.
bool write_all_fd(int fd, const void* data, std::size_t size);

}  // namespace atb::child
