#pragma once
// The worker's sources and its select: standard-input lines, terminal
// output, the stream flush deadline and four intervals. One wait serves them
// all (standard input readable, or the wake-up the output channel rings);
// each source keeps its own queue, and a poll takes an item only from the
// branch that wins, so nothing is lost. An
// interval's turn counts only when its handler has something to do then
// (after its first turn): an idle worker sleeps until output, a frame, or
// the earliest deadline that is really due.

#include <atomic>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "broker/pty_worker/state.hpp"
#include "broker/worker_io/frame_writer.hpp"
#include "broker/worker_io/stdin_lines.hpp"

namespace atb::pty_worker {

using worker_io::LineReader;
using worker_io::StdinItem;
using worker_io::write_worker_stdout_frames;

// Rung from any thread; waited for by the loop alone. Of the rings between
// two resets only the first reaches the kernel.
class Wakeup {
 public:
  // Fails when no event descriptor can be had.
  static Result<std::shared_ptr<Wakeup>> create();
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;
  void notify();
  // Clears a pending notification; call before polling the sources.
  void reset();
  // Returns at the deadline, once `also` is readable (when not negative), or
  // at a notification made after the last reset.
  void wait_until(Instant deadline, int also = -1);

 private:
  explicit Wakeup(int fd) : fd_(fd) {}
  int fd_;
  std::atomic<bool> signaled_{false};
};

struct LoopSources {
  // Reads the frames from `stdin_fd` on the loop's thread.
  LoopSources(int stdin_fd, std::shared_ptr<Wakeup> wake, Instant start);
  LineReader stdin_lines;
  Interval tick_2s, tick_50ms, tick_200ms, tick_5s;
  std::shared_ptr<Wakeup> wakeup;
};

enum class Branch { StdinLine, PtyOutput, FlushDeadline, Tick50ms, Tick200ms, Tick2s, Tick5s };
inline constexpr size_t kBranchCount = 7;

struct SelectOutcome {
  Branch branch;
  std::optional<StdinItem> stdin_item;  // none: input ended
  std::optional<std::string> chunk;     // none: output channel closed
};

// One poll from branch `start` on, in cyclic order; nothing when no branch is ready.
std::optional<SelectOutcome> poll_pty_worker_select(PtyWorkerState& state, LoopSources& sources, size_t start,
                                                    Instant now);

// The earliest instant at which a timer branch becomes ready: an interval's
// turn at or after the instant its handler has something to do.
Instant next_timer_deadline(const PtyWorkerState& state, const LoopSources& sources);

// Runs the loop until `running` is false or input ends.
void run_worker_loop(PtyWorkerState& state, LoopSources& sources, std::mt19937_64& rng);

// Runs the whole worker; success after an orderly end.
Result<void> run_pty_worker(WorkerCommand command);

// How the child ended as the frames name it: its code, or its signal ("SIGKILL").
struct ExitFields {
  std::optional<std::int64_t> code;
  std::optional<std::string> signal;
};
ExitFields exit_fields(const std::optional<terminal::ExitStatus>& status);

// {"code", "signal"} from how the child ended, nulls when unknown.
nlohmann::json worker_exited_from_status(const std::optional<terminal::ExitStatus>& status);

// The child's status once it has ended, waiting a second at most for it to
// be reaped (its terminal may close a moment before its exit is seen).
std::optional<terminal::ExitStatus> settled_exit_status(terminal::PtySession& session);

}  // namespace atb::pty_worker
