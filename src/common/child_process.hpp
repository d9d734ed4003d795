#pragma once
// The one child-process layer of the program: posix_spawn with an explicit
// environment and working folder, each child in a process group of its own
// (so Ctrl-C on the terminal reaches the broker only), stdio as close-on-exec
// pipes or the null device, exit awaited through a pidfd, and every child
// reaped: a handle dropped unreaped kills its group and is reaped in the
// background.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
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
};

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
  boost::asio::awaitable<Result<void>> write_all(std::string_view bytes);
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

}  // namespace atb::child
