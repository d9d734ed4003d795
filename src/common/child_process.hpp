#pragma once
// The one child-process layer of the program: posix_spawn with an explicit
// environment and working folder, each child in a process group of its own
// (so Ctrl-C on the terminal reaches the broker only), stdio as close-on-exec
// pipes or the null device, exit awaited through a pidfd, and every child
// reaped: a handle dropped unreaped kills its group and is reaped in the
// background. `start_child` is the start itself; `ChildProcess` is its
// asynchronous face and blocking_child.hpp its face for plain threads.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace atb::child {

using EnvList = std::vector<std::pair<std::string, std::string>>;

enum class Stdio { Null, Pipe, Inherit };

struct ChildCommand {
  // A path, or a name looked up in the PATH of the child's environment.
  std::string program;
  std::vector<std::string> args;  // without argv[0]
  // The whole environment of the child; absent: the broker's own.
  std::optional<EnvList> env;
  std::optional<std::filesystem::path> cwd;
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Null;
  Stdio stderr_mode = Stdio::Null;
  // SIGKILL when the thread that started it ends (the child is forked so it
  // can ask for that before exec).
  bool kill_with_parent = false;
};

// A started child, leader of its own process group (its id is the pid), with
// the caller's ends of its pipes: -1 when not piped, else close-on-exec and
// owned by the caller. Waiting for it is the caller's.
struct StartedChild {
  pid_t pid = -1;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};
// Fails with the system's text for the failure (a missing program or
// folder), as "No such file or directory (os error 2)".
Result<StartedChild> start_child(const ChildCommand& command);

struct ExitStatus {
  std::optional<int> code;    // normal exit
  std::optional<int> signal;  // ended by a signal
  bool success() const { return code && *code == 0; }
  // "exit status: N" or "signal: N".
  std::string describe() const;
};

// The broker's end of a child's standard output or error.
class PipeReader {
 public:
  PipeReader();
  PipeReader(PipeReader&&) noexcept;
  PipeReader& operator=(PipeReader&&) noexcept;
  ~PipeReader();
  // Bytes read; 0 at the end of the pipe.
  boost::asio::awaitable<Result<std::size_t>> read_some(char* buffer, std::size_t size);
  void close();
  bool is_open() const;

  struct Impl;
  explicit PipeReader(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// The broker's end of a child's standard input.
class PipeWriter {
 public:
  PipeWriter();
  PipeWriter(PipeWriter&&) noexcept;
  PipeWriter& operator=(PipeWriter&&) noexcept;
  ~PipeWriter();
  // Every byte or an error; a write taking zero bytes counts as an error.
  // `on_wait` runs once, on the writer's executor, when the pipe does not
  // take the rest at once (the reader has to read before the write ends).
  boost::asio::awaitable<Result<void>> write_all(std::string_view bytes,
                                                 std::function<void()> on_wait = nullptr);
  void close();
  bool is_open() const;

  struct Impl;
  explicit PipeWriter(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

class ChildProcess {
 public:
  // Fails with the system error of the start (a missing program or folder).
  static Result<ChildProcess> spawn(const boost::asio::any_io_executor& executor, ChildCommand command);

  ChildProcess();
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  // Unreaped: SIGKILL to the group, reaped by a background thread.
  ~ChildProcess();

  // The process id until the exit has been collected.
  std::optional<std::uint32_t> id() const;
  // The process group id (the child's own pid), kept after reaping.
  std::optional<std::int32_t> group() const;
  // waitpid(WNOHANG) on this child only; the status is kept once collected.
  std::optional<ExitStatus> try_wait();
  std::optional<ExitStatus> status() const;

  // Waits for the exit (no limit). Errors only when the wait itself fails.
  boost::asio::awaitable<Result<ExitStatus>> wait();
  // Waits at most `limit`; none when it passed first.
  boost::asio::awaitable<std::optional<ExitStatus>> wait_for(std::chrono::nanoseconds limit);

  // Sends `sig` to the whole group; false when nothing was signalled.
  bool signal_group(int sig) const;

  // Each pipe once; none when it was not piped or is taken already.
  std::optional<PipeWriter> take_stdin();
  std::optional<PipeReader> take_stdout();
  std::optional<PipeReader> take_stderr();

  explicit operator bool() const { return impl_ != nullptr; }

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Runs a command to its end with stdout captured, at most `limit`; on expiry
// the group is killed and reaped. Standard input and error are on the null device.
struct CapturedRun {
  std::optional<ExitStatus> status;  // none: timed out
  std::string out;
};
boost::asio::awaitable<Result<CapturedRun>> run_captured(ChildCommand command,
                                                         std::chrono::nanoseconds limit);

// Runs a command to its end, at most `limit`; on expiry the group is killed
// and reaped and the status is none.
boost::asio::awaitable<Result<std::optional<ExitStatus>>> run_bounded(ChildCommand command,
                                                                      std::chrono::nanoseconds limit);

// "15s", or "1.5s" for a limit that is not whole seconds.
std::string seconds_text(std::chrono::nanoseconds limit);

// The broker's environment as pairs (entries that are not valid UTF-8 are kept as bytes).
EnvList current_environment();
// The broker's environment with `overrides` set over it: same names
// replaced, new ones added after, in order.
EnvList environment_with(const EnvList& overrides);

// Signals a whole process group; a group that is gone already is no error.
void signal_group(pid_t group, int sig);
// "SIGTERM" and the like; "signal N" for numbers without a name.
std::string signal_name(int sig);
// "No such file or directory (os error 2)".
std::string os_error_text(int err);

// In a forked child before exec: closes every descriptor above the standard
// three but `keep` (-1: none), so a child holds its standard streams and what
// it was handed on purpose, never the program's sockets, pipes or files,
// whether or not they were opened close-on-exec (libraries' often are not).
// Async-signal-safe.
void close_other_descriptors(int keep = -1) noexcept;

}  // namespace atb::child
