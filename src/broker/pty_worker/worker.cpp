// Start-up, the select loop and the ordered end of the PTY worker.
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <thread>

#include "broker/protocol/worker_to_broker.hpp"
#include "broker/pty_worker/handlers.hpp"
#include "broker/pty_worker/loop.hpp"
#include "common/group_guard.hpp"
#include "common/log.hpp"

namespace atb::pty_worker {
namespace ft = protocol::frame_type;
using namespace std::chrono_literals;

void Wakeup::notify() {
  {
    std::lock_guard lock(mutex_);
    signaled_ = true;
  }
  cv_.notify_one();
}

void Wakeup::reset() {
  std::lock_guard lock(mutex_);
  signaled_ = false;
}

void Wakeup::wait_until(Instant deadline) {
  std::unique_lock lock(mutex_);
  cv_.wait_until(lock, deadline, [&] { return signaled_; });
}

LoopSources::LoopSources(terminal::Receiver<StdinItem> lines, Instant start)
    : stdin_lines(std::move(lines)),
      tick_2s(2s, start),
      tick_50ms(50ms, start),
      tick_200ms(200ms, start),
      tick_5s(5s, start) {}

namespace {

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

std::optional<SelectOutcome> poll_pty_worker_select(PtyWorkerState& state, LoopSources& sources, size_t start,
                                                    Instant now) {
  for (size_t k = 0; k < kBranchCount; ++k) {
    auto branch = static_cast<Branch>((start + k) % kBranchCount);
    switch (branch) {
      case Branch::StdinLine: {
        std::optional<StdinItem> item;
        auto status = sources.stdin_lines.try_recv(item);
        if (status == terminal::RecvStatus::Empty) break;
        return SelectOutcome{branch, std::move(item), std::nullopt};
      }
      case Branch::PtyOutput: {
        std::optional<std::string> chunk;
        auto status = state.session->output.try_recv(chunk);
        if (status == terminal::RecvStatus::Empty) break;
        return SelectOutcome{branch, std::nullopt, std::move(chunk)};
      }
      case Branch::FlushDeadline:
        if (state.stream_flush_deadline && now >= *state.stream_flush_deadline)
          return SelectOutcome{branch, {}, {}};
        break;
      default: {
        Interval& tick = interval_of(sources, branch);
        if (!tick.due(now)) break;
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

Instant next_timer_deadline(const PtyWorkerState& state, const LoopSources& sources) {
  Instant next = Instant::max();
  for (Branch b : kTicks) {
    const Interval& tick = interval_of(sources, b);
    if (tick.first) {
      next = std::min(next, tick.next);
    } else if (auto work = work_from(state, b)) {
      next = std::min(next, tick.turn_at_or_after(*work));
    }
  }
  if (state.stream_flush_deadline) next = std::min(next, *state.stream_flush_deadline);
  return next;
}

void run_worker_loop(PtyWorkerState& state, LoopSources& sources, std::mt19937_64& rng) {
  std::uniform_int_distribution<size_t> pick(0, kBranchCount - 1);
  auto wakeup = sources.wakeup;
  sources.stdin_lines.set_notifier([wakeup] { wakeup->notify(); });
  state.session->output.set_notifier([wakeup] { wakeup->notify(); });
  while (state.running) {
    std::optional<SelectOutcome> won;
    for (;;) {
      wakeup->reset();
      Instant now = state.now();
      won = poll_pty_worker_select(state, sources, pick(rng), now);
      if (won) break;
      wakeup->wait_until(next_timer_deadline(state, sources));
    }
    switch (won->branch) {
      case Branch::StdinLine:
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

std::optional<terminal::ExitStatus> settled_exit_status(terminal::PtySession& session) {
  auto deadline = Clock::now() + 1s;
  while (!terminal::pty_has_exited(session) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  return terminal::pty_exit_status(session);
}

Result<void> run_pty_worker(WorkerCommand command) {
  ::setenv("CLAUDE_CODE_ENABLE_PROMPT_SUGGESTION", "false", 1);
  ::setenv("DISABLE_AUTOUPDATER", "1", 1);

  RealClock clock;
  PtyWorkerState state;
  ATB_TRY_VOID(init_worker_state(state, std::move(command), clock));

  uint16_t rows = 24, cols = 80;
  if (auto size = terminal::read_console_size()) {
    rows = size->rows;
    cols = size->cols;
  }
  // The agent leads a session of its own and only we signal it: should we be
  // killed, the watcher ends its group. Dismissed once the agent is ended.
  child::GroupGuard agent_guard = child::GroupGuard::start_unnamed();
  ATB_TRY(state.session, terminal::spawn_pty_session(state.program, state.program_args, rows, cols));
  if (auto agent = terminal::pty_child_pid(*state.session)) agent_guard.watch(static_cast<pid_t>(*agent));

  auto [outbound, frames] = terminal::make_channel<protocol::ProtocolEnvelope>(kOutboundCapacity);
  state.outbound = std::move(outbound);
  std::thread writer(write_worker_stdout_frames, std::move(frames), 1);

  LoopSources sources(start_line_reader(0), clock.now());
  state.last_output_at = clock.now();

  std::random_device seed;
  std::mt19937_64 rng((static_cast<uint64_t>(seed()) << 32) ^ seed());
  run_worker_loop(state, sources, rng);

  if (!state.stream_buffer.empty()) {
    std::string rest;
    rest.swap(state.stream_buffer);
    state.send(ft::kWorkerStream, std::nullopt,
               protocol::worker_stream_payload(protocol::WorkerStream::Stdout, rest));
  }
  if (state.exit_reported) {
    state.send(ft::kWorkerExited, std::nullopt,
               worker_exited_from_status(settled_exit_status(*state.session)));
    terminal::shutdown_pty_session(*state.session);
  } else {
    terminal::shutdown_pty_session(*state.session);
    state.send(ft::kWorkerExited, std::nullopt,
               worker_exited_from_status(terminal::pty_exit_status(*state.session)));
  }
  state.outbound.reset();
  writer.join();
  return {};
}

}  // namespace atb::pty_worker
