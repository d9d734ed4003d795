#pragma once
// One agent program running in a pseudo-terminal, with an emulated copy of its
// screen. Threads per session (pty_io.hpp): the I/O thread reads the
// terminal's output and drains the one ordered write queue in one poll; the
// parser feeds the output to the emulator and forwards it in chunks. Every
// write into the terminal (typed text, Enter presses, terminal query replies)
// goes through that queue, so writes never interleave.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "broker/terminal/channel.hpp"
#include "broker/terminal/emulator.hpp"
#include "common/error.hpp"

namespace atb::terminal {

inline constexpr size_t kWriteQueueCapacity = 128;
inline constexpr size_t kOutputChannelCapacity = 256;
// The largest chunk of output parsed and passed on at once.
inline constexpr size_t kReadChunkBytes = 16 * 1024;
// Larger screens are refused: the emulator's grid grows with rows x columns.
inline constexpr uint16_t kMaxPtyDimension = 1000;
// Searched for a bare program name only when PATH is unset; never put into the child's environment.
inline constexpr const char* kDefaultProgramSearchPath = "/usr/local/bin:/usr/bin:/bin";

inline constexpr const char* kPtyLogTarget = "agent_trellan::worker::pty";
inline constexpr const char* kPtyListenerLogTarget = "trellan_broker::pty";

struct PtyWriteRequest {
  std::string bytes;
  Sender<Result<void>> ack;  // empty for terminal query replies
};

// How the child ended, as the exit check or the shutdown reaped it.
struct ExitStatus {
  std::optional<int> code;  // set when it exited normally
  int signal = 0;           // set when a signal ended it
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// The emulator with its two locks. Lock order: parser, then screen; the
// screen lock is released first. Screen readers take only the screen lock.
struct PtyScreen {
  PtyScreen(uint16_t rows, uint16_t cols, TerminalEmulator::ReplySink sink)
      : emulator(rows, cols, std::move(sink)) {}
  std::mutex parser_mutex;
  mutable std::mutex screen_mutex;
  TerminalEmulator emulator;
  // Whether the program has bracketed paste on, as of the output fed to the
  // emulator (under screen_mutex, so it never lags the screen it goes with).
  bool bracketed_paste = false;
  std::string paste_mode_tail;
};

// The child process handle; guarded by PtySession::child_mutex.
struct PtyChild {
  pid_t pid = -1;
  bool reaped = false;
  std::optional<ExitStatus> status;
};

struct PtySpawnOptions {
  // Changes to the inherited environment; nullopt removes a variable.
  std::map<std::string, std::optional<std::string>> env;
  // Working folder of the child; the process's current folder when absent.
  std::optional<std::string> cwd;
  // The emulator answers the program's terminal queries; off where a real
  // terminal sees the program's output and answers them itself.
  bool answer_queries = true;
};

class PtySession {
 public:
  PtySession() = default;
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;
  // Closes this side's handles; the threads end on their own. The child is not killed.
  ~PtySession();

  Sender<PtyWriteRequest> write_queue;
  std::optional<uint32_t> pid;
  int master_fd = -1;  // used only to resize and to read the line discipline
  std::mutex child_mutex;
  PtyChild child;
  std::atomic<bool> exited{false};
  std::shared_ptr<PtyScreen> screen;
  // Chunks of 1 to kReadChunkBytes in the order read, each on the screen
  // already; closed when the terminal's output has ended.
  Receiver<std::string> output;
  // Which line of the history the screen view starts at (0 = newest).
  std::atomic<uint32_t> view_offset{0};

  // Internal: lets the parser run past the output channel's capacity while a
  // waited write is outstanding, so that a flooding agent that does not read
  // its input cannot deadlock with the waiter.
  std::shared_ptr<ChannelState<std::string>> output_state;
};

// The program as the child will run it: a path (with a separator or a leading
// ".") canonicalised when possible; a bare name searched in `path_var`'s
// folders (":"-separated; the default folders only when unset), canonicalised;
// a name not found stays as written.
std::string resolve_pty_program(std::string_view program, const std::optional<std::string>& path_var);
// "program not found: <program>" when the child could not be started for
// want of its program: a bare name that no folder of `path_var` holds as an
// executable file, or a path to nothing (a relative one taken from `cwd`,
// else from the current folder). Nothing when there is something to run.
std::optional<std::string> pty_program_missing(std::string_view program, const std::optional<std::string>& path_var,
                                               const std::optional<std::string>& cwd);
// TERM for the child: "xterm-256color" unless the inherited value names a real terminal type.
std::optional<std::string> child_term_value(const std::optional<std::string>& inherited);

// Errors: "failed to open pty", "failed to get current directory",
// "failed to spawn wrapped command", "failed to clone pty reader",
// "failed to take pty writer", "failed to spawn thread".
Result<std::unique_ptr<PtySession>> spawn_pty_session(std::string_view program,
                                                      const std::vector<std::string>& args, uint16_t rows,
                                                      uint16_t cols, const PtySpawnOptions& options = {});

// Queues the bytes and waits until the writer has written them, or failed.
Result<void> write_pty_queued(PtySession& session, std::string_view bytes);

// Queues the bytes without waiting: for an owner whose loop must go on while
// the program does not read its input. The outcome arrives on the returned
// receiver (closed without a message when the writer ended first). Errors:
// "pty write queue is full", "pty write queue is closed (drainer exited before enqueue)".
Result<Receiver<Result<void>>> queue_pty_write(PtySession& session, std::string_view bytes);

// Refuses a size above kMaxPtyDimension in either direction; the size stays as it was.
Result<void> resize_pty_session(PtySession& session, uint16_t rows, uint16_t cols);

// True once the child has ended (or its state cannot be read, or the session was shut down).
bool pty_has_exited(PtySession& session);

// The program reads single keys: it turned off the terminal's line editing
// (a program still in line mode may get keys it will drop when it switches).
bool pty_reads_keys(const PtySession& session);

// How the child ended, once the exit check or the shutdown has reaped it.
std::optional<ExitStatus> pty_exit_status(PtySession& session);

// Kills the child with its whole process group and every other process of its
// session (also when the child has already ended), and reaps the child,
// waiting up to 2 s.
void shutdown_pty_session(PtySession& session);

std::optional<uint32_t> pty_child_pid(PtySession& session);
inline std::optional<uint32_t> child_process_id(PtySession& session) {
  return pty_child_pid(session);
}

// The visible screen, each line with trailing blanks removed and a line feed.
std::string pty_screen_text(PtySession& session);

// Whether the program has switched bracketed paste on, as of the screen now shown.
bool pty_bracketed_paste(const PtySession& session);

// Called once per output chunk: the screen view goes back to the newest lines.
void note_pty_output(PtySession& session);

// Runs `fn(const TerminalEmulator&)` under the screen lock.
template <class F>
auto with_screen(const PtySession& session, F&& fn) {
  std::lock_guard lock(session.screen->screen_mutex);
  return std::forward<F>(fn)(static_cast<const TerminalEmulator&>(session.screen->emulator));
}

// Console feeders, each the body of a thread of its own.
struct ConsoleSize {
  uint16_t cols = 0;
  uint16_t rows = 0;
  friend bool operator==(const ConsoleSize&, const ConsoleSize&) = default;
};
struct ConsoleResized {};

// The size of the process's own terminal, when it has one.
std::optional<ConsoleSize> read_console_size();

// Forwards what arrives on `fd` (standard input by default) in chunks of up to 1024 bytes.
void pump_console_input(Sender<std::string> sender, int fd = 0);

// Every `interval`, notifies when the console size reading changed.
void watch_console_size(Sender<ConsoleResized> sender,
                        std::function<std::optional<ConsoleSize>()> reader = read_console_size,
                        std::chrono::milliseconds interval = std::chrono::milliseconds(100));

namespace detail {
// The I/O thread's body without a terminal to read: drains `queue` into `fd`
// until every sender is gone or a write fails; closes `fd` and drops what is
// still queued.
void pty_write_drainer(Receiver<PtyWriteRequest> queue, int fd);
// Queues one acknowledged write and waits for its outcome, letting `output`
// run past its capacity meanwhile.
Result<void> queued_write(const Sender<PtyWriteRequest>& queue,
                          const std::shared_ptr<ChannelState<std::string>>& output, std::string_view bytes);
}  // namespace detail

}  // namespace atb::terminal
