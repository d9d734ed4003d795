// Start-up, the select loop and the ordered end of the PTY worker.
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <thread>

#include "broker/protocol/broker_to_worker.hpp"
#include "broker/protocol/envelope.hpp"
#include "broker/protocol/worker_to_broker.hpp"
#include "broker/pty_worker/handlers.hpp"
#include "broker/pty_worker/loop.hpp"
#include "common/blocking_child.hpp"
#include "common/group_guard.hpp"
#include "common/log.hpp"

namespace atb::pty_worker {
namespace ft = protocol::frame_type;
using namespace std::chrono_literals;

// The descriptor is non-blocking, so neither ringing nor clearing it can stall a thread. Failure
// comes back as an Error, before any object exists.
Result<std::shared_ptr<Wakeup>> Wakeup::create() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return Error(std::string("failed to create the worker's wake-up: ") + std::strerror(errno));
  return std::shared_ptr<Wakeup>(new Wakeup(fd));
}

Wakeup::~Wakeup() {
  ::close(fd_);
}

void Wakeup::notify() {
  // Rings after the first are dropped until the next reset, so a burst of output costs one write
  // instead of one per chunk.
  if (signaled_.exchange(true)) return;
  const uint64_t one = 1;
  (void)!::write(fd_, &one, sizeof one);
}

void Wakeup::reset() {
  // Clears the flag alone and leaves the descriptor's count: a ring already written still ends the
  // next wait.
  signaled_.store(false);
}

// A ring is taken off the descriptor only by a wait it ended: one that
// races with a reset costs at most one early return, never a lost ring.
void Wakeup::wait_until(Instant deadline, int also) {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {also, POLLIN, 0}};
  // A negative `also` means there is no second descriptor to watch.
  const nfds_t count = also >= 0 ? 2 : 1;
  int ready = 0;
  // The far end of the clock stands for "no timer": wait without a timeout until a descriptor
  // wakes us.
  if (deadline == Instant::max()) {
    ready = ::ppoll(fds, count, nullptr, nullptr);
  } else {
    auto left = std::chrono::duration_cast<nanoseconds>(deadline - Clock::now());
    if (left.count() <= 0) return;
    // Split into whole seconds and the remaining nanoseconds: 1.5 s becomes 1 and 500,000,000.
    timespec ts{static_cast<time_t>(left.count() / 1'000'000'000), static_cast<long>(left.count() % 1'000'000'000)};
    ready = ::ppoll(fds, count, &ts, nullptr);
  }
  // Only our own descriptor is read here; bytes on `also` are left for its reader. A wait cut
  // short by a signal returns like any other, and the caller polls again.
  if (ready > 0 && (fds[0].revents & POLLIN)) {
    uint64_t rings = 0;
    (void)!::read(fd_, &rings, sizeof rings);
  }
}

LoopSources::LoopSources(int stdin_fd, std::shared_ptr<Wakeup> wake, Instant start)
    : stdin_lines(stdin_fd),
      tick_2s(2s, start),
      tick_50ms(50ms, start),
      tick_200ms(200ms, start),
      tick_5s(5s, start),
      wakeup(std::move(wake)) {}

namespace {

// A template so that the poll gets a mutable interval to consume and the deadline calculation a
// const one.
template <class Sources>
auto& interval_of(Sources& s, Branch b) {
  switch (b) {
    case Branch::Tick50ms:
      return s.tick_50ms;
    case Branch::Tick200ms:
      return s.tick_200ms;
    case Branch::Tick2s:
      return s.tick_2s;
    default:
      return s.tick_5s;
  }
}

// From when the tick's handler has something to do; none: nothing.
std::optional<Instant> work_from(const PtyWorkerState& state, Branch b) {
  switch (b) {
    case Branch::Tick50ms:
      return tick_50ms_work(state);
    case Branch::Tick200ms:
      return tick_200ms_work(state);
    case Branch::Tick2s:
      return tick_2s_work(state);
    default:
      return tick_5s_work(state);
  }
}

constexpr Branch kTicks[] = {Branch::Tick50ms, Branch::Tick200ms, Branch::Tick2s, Branch::Tick5s};

}  // namespace

// Tries each branch once, beginning at `start` and wrapping round, and returns the first that is
// ready. Later branches keep their input or their turn for another call. Nothing ready gives
// nullopt, and the caller may sleep.
std::optional<SelectOutcome> poll_pty_worker_select(PtyWorkerState& state, LoopSources& sources, size_t start,
                                                    Instant now) {
  for (size_t k = 0; k < kBranchCount; ++k) {
    auto branch = static_cast<Branch>((start + k) % kBranchCount);
    switch (branch) {
      case Branch::StdinLine: {
        std::optional<StdinItem> item;
        auto status = sources.stdin_lines.try_next(item);
        if (status == terminal::RecvStatus::Empty) break;
        // Any status but Empty wins the round. An item left unset then tells the loop that input
        // has ended or failed.
        return SelectOutcome{branch, std::move(item), std::nullopt};
      }
      case Branch::PtyOutput: {
        std::optional<std::string> chunk;
        auto status = state.session->output.try_recv(chunk);
        if (status == terminal::RecvStatus::Empty) break;
        // As with stdin, a win without a chunk means the channel is closed, not that it is empty.
        return SelectOutcome{branch, std::nullopt, std::move(chunk)};
      }
      case Branch::FlushDeadline:
        if (state.stream_flush_deadline && now >= *state.stream_flush_deadline)
          return SelectOutcome{branch, {}, {}};
        break;
      default: {
        Interval& tick = interval_of(sources, branch);
        if (!tick.due(now)) break;
        // Read before consume(), which clears the flag: the first turn runs its handler even when
        // no work is noted.
        const bool first = tick.first;
        tick.consume(now);
        // A turn with nothing to do passes without its handler.
        auto work = work_from(state, branch);
        if (first || (work && *work <= now)) return SelectOutcome{branch, {}, {}};
        break;
      }
    }
  }
  return std::nullopt;
}

// The timer side of the poll above: it must name the earliest instant at which that poll could
// succeed, or the loop oversleeps. With no work and no flush pending the result is Instant::max(),
// and only a ring or stdin ends the wait.
Instant next_timer_deadline(const PtyWorkerState& state, const LoopSources& sources) {
  Instant next = Instant::max();
  for (Branch b : kTicks) {
    const Interval& tick = interval_of(sources, b);
    if (tick.first) {
      next = std::min(next, tick.next);
    } else if (auto work = work_from(state, b)) {
      // Work that begins between two turns waits for the next turn, because the poll looks at the
      // work only once the tick is due. Waking earlier would find nothing to run.
      next = std::min(next, tick.turn_at_or_after(*work));
    }
  }
  if (state.stream_flush_deadline) next = std::min(next, *state.stream_flush_deadline);
  return next;
}

void run_worker_loop(PtyWorkerState& state, LoopSources& sources, std::mt19937_64& rng) {
  std::uniform_int_distribution<size_t> pick(0, kBranchCount - 1);
  // The notifier captures its own reference, so the descriptor stays open for as long as the
  // session may still ring it.
  auto wakeup = sources.wakeup;
  state.session->output.set_notifier([wakeup] { wakeup->notify(); });
  while (state.running) {
    std::optional<SelectOutcome> won;
    for (;;) {
      // Reset must come before the poll. Output arriving after the poll has looked then rings
      // again and ends the wait; a reset after the poll could swallow the flag for output nobody
      // has seen.
      wakeup->reset();
      Instant now = state.now();
      // A fresh random start for each poll keeps a busy source, such as steady program output,
      // from always beating the others.
      won = poll_pty_worker_select(state, sources, pick(rng), now);
      if (won) break;
      wakeup->wait_until(next_timer_deadline(state, sources), sources.stdin_lines.fd());
    }
    switch (won->branch) {
      case Branch::StdinLine:
        // Leaves the loop without touching `running`; the caller's ordered end follows either way.
        if (!won->stdin_item) return;  // input ended or failed
        if (won->stdin_item->kind == StdinItem::Kind::Oversize) {
          handle_oversize_line(state);
        } else {
          handle_input_line(state, won->stdin_item->line);
        }
        break;
      case Branch::PtyOutput:
        if (won->chunk) {
          take_waiting_output(state, *won->chunk);
          handle_pty_output(state, *won->chunk);
        } else {
          handle_pty_output_closed(state);
        }
        break;
      case Branch::FlushDeadline:
        flush_stream_buffer(state);
        break;
      case Branch::Tick50ms:
        on_tick_50ms(state);
        break;
      case Branch::Tick200ms:
        on_tick_200ms(state);
        break;
      case Branch::Tick2s:
        on_tick_2s(state);
        break;
      case Branch::Tick5s:
        on_tick_5s(state);
        break;
    }
  }
}

ExitFields exit_fields(const std::optional<terminal::ExitStatus>& status) {
  ExitFields out;
  if (status) {
    if (status->code) out.code = *status->code;
    if (status->signal > 0) {
      // The abbreviation comes without its prefix: 15 gives "TERM" and so "SIGTERM". A number with
      // no known name gives null and is written as "signal N".
      const char* abbrev = ::sigabbrev_np(status->signal);
      out.signal = abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(status->signal);
    }
  }
  return out;
}

nlohmann::json worker_exited_from_status(const std::optional<terminal::ExitStatus>& status) {
  auto fields = exit_fields(status);
  return protocol::worker_exited_payload(fields.code, fields.signal);
}

// The output can close a little before the process is seen to have exited, so this checks every 20
// ms for up to about a second, then takes whatever status there is. It uses real time, not the
// worker's clock.
std::optional<terminal::ExitStatus> settled_exit_status(terminal::PtySession& session) {
  auto deadline = Clock::now() + 1s;
  while (!terminal::pty_has_exited(session) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  return terminal::pty_exit_status(session);
}

namespace {

// The program could not be started: the broker hears why in a frame (what
// the process prints on standard error goes only to its log file).
void report_start_failure(const std::string& program, const Error& error) {
  protocol::ProtocolEnvelope frame;
  frame.type = std::string(ft::kWorkerError);
  frame.payload = protocol::worker_error_payload(protocol::worker_error_code::kSpawnFailed,
                                                 protocol::spawn_failed_message(program, error.chain_text()), false);
  // Written straight to standard output: at this point neither the outbound channel nor its writer
  // thread exists.
  std::string line = protocol::encode_frame(frame) + "\n";
  (void)child::write_all_fd(1, line.data(), line.size());
}

}  // namespace

// Runs one worker from start to end. The program is spawned before the writer thread starts, and
// the final frames are queued before the channel closes. A failed start returns the error after
// reporting it; once the loop has run, the result is success whatever the program's exit status.
Result<void> run_pty_worker(WorkerCommand command) {
  ::setenv("CLAUDE_CODE_ENABLE_PROMPT_SUGGESTION", "false", 1);
  ::setenv("DISABLE_AUTOUPDATER", "1", 1);

  RealClock clock;
  PtyWorkerState state;
  ATB_TRY_VOID(init_worker_state(state, std::move(command), clock));
  ATB_TRY(auto wakeup, Wakeup::create());

  // Used when no console size can be read.
  uint16_t rows = 24, cols = 80;
  if (auto size = terminal::read_console_size()) {
    rows = size->rows;
    cols = size->cols;
  }
  // The agent leads a session of its own and only we signal it: should we be
  // killed, the watcher ends its group. Dismissed once the agent is ended.
  child::GroupGuard agent_guard = child::GroupGuard::start_unnamed();
  auto session = terminal::spawn_pty_session(state.program, state.program_args, rows, cols);
  if (!session.ok()) {
    report_start_failure(state.program, session.error());
    return std::move(session).error();
  }
  state.session = std::move(session).value();
  if (auto agent = terminal::pty_child_pid(*state.session)) agent_guard.watch(static_cast<pid_t>(*agent));

  auto [outbound, frames] = terminal::make_channel<protocol::ProtocolEnvelope>(kOutboundCapacity);
  state.outbound = std::move(outbound);
  std::thread writer(write_worker_stdout_frames, std::move(frames), 1);

  LoopSources sources(0, std::move(wakeup), clock.now());
  // Set again after the spawn, so that the time spent starting the program does not count as
  // silence.
  state.last_output_at = clock.now();

  std::random_device seed;
  std::mt19937_64 rng((static_cast<uint64_t>(seed()) << 32) ^ seed());
  run_worker_loop(state, sources, rng);

  // Output still held back for coalescing goes out first, so the exit frame comes after the last
  // of the stream.
  if (!state.stream_buffer.empty()) {
    std::string rest;
    rest.swap(state.stream_buffer);
    state.send(ft::kWorkerStream, std::nullopt,
               protocol::worker_stream_payload(protocol::WorkerStream::Stdout, rest));
  }
  // With the exit already noticed, the status is given time to settle and is reported before
  // shutdown. Otherwise the program may still be running, so it is shut down first and its status
  // read afterwards.
  if (state.exit_reported) {
    state.send(ft::kWorkerExited, std::nullopt,
               worker_exited_from_status(settled_exit_status(*state.session)));
    terminal::shutdown_pty_session(*state.session);
  } else {
    terminal::shutdown_pty_session(*state.session);
    state.send(ft::kWorkerExited, std::nullopt,
               worker_exited_from_status(terminal::pty_exit_status(*state.session)));
  }
  // The sender must go before the join: the closed channel is what tells the writer that no more
  // frames will come, once it has written those still queued.
  state.outbound.reset();
  writer.join();
  return {};
}

}  // namespace atb::pty_worker
