/*
 * Runs the agent program once for one delivery and reports each stage as frames on the worker's
 * output. After the spawn, two threads forward stdout and stderr and a third waits for the exit,
 * while the calling thread sits in join_headless_run and watches for a stop. All of them meet in
 * one shared RunEvents, whose condition variable is also poked by the input notifier and the
 * stop-signal callback. The run counts as over only when the exit status and the end of both
 * streams are in, so the closing frame is queued after the forwarded output.
 */
#include "broker/headless/provider_run.hpp"

#include <signal.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "broker/headless/command_line.hpp"
#include "broker/headless/stop_signals.hpp"
#include "broker/headless/stream_forwarder.hpp"
#include "broker/protocol/broker_to_worker.hpp"
#include "broker/protocol/worker_to_broker.hpp"
#include "common/blocking_child.hpp"
#include "common/group_guard.hpp"

namespace atb::headless {

namespace ft = protocol::frame_type;
namespace code = protocol::worker_error_code;
using Clock = std::chrono::steady_clock;

namespace {

// What the three activities of a run report to the worker task.
struct RunEvents {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<Result<child::ExitStatus>> status;
  int streams_done = 0;
  bool stop = false;
  // Remembers a change made while the worker task was not waiting. Without it, a notification
  // arriving between the task's checks and its wait would be lost.
  bool poked = false;

  // The change and the flag are set under one lock, so the waiting task never sees one without the
  // other.
  void update(const std::function<void(RunEvents&)>& change) {
    {
      std::lock_guard lock(mutex);
      change(*this);
      poked = true;
    }
    cv.notify_all();
  }
  // Call with the mutex held. A process that inherited the agent's pipes can keep a stream open
  // after the agent has exited, and the run then goes on until that stream ends too.
  bool finished() const { return status.has_value() && streams_done == 2; }
};

bool is_shutdown_frame(const worker_io::StdinItem& item) {
  if (item.kind != worker_io::StdinItem::Kind::Line) return false;
  auto frame = protocol::decode_frame(item.line);
  return frame.ok() && frame->type == ft::kShutdownWorker;
}

// Two frames for one failure: delivery_failed names the delivery and carries no request id,
// worker_error answers the request.
void send_failure(const worker_io::EncodedFrameSender& out, const protocol::TrellanDelivery& d,
                  const std::optional<std::string>& request_id, std::string_view error_code,
                  const std::string& message) {
  worker_io::enqueue_frame(out, ft::kDeliveryFailed, std::nullopt,
                           protocol::delivery_failed_payload(d.delivery_id, d.event_id, message));
  worker_io::enqueue_frame(out, ft::kWorkerError, request_id,
                           protocol::worker_error_payload(error_code, message, false));
}

// Waits for the agent and both streams; a stop (a shutdown frame, the end
// of input, a stop signal) sends SIGTERM to the group, then SIGKILL once the
// grace has passed.
Result<child::ExitStatus> join_headless_run(pid_t group, RunEvents& ev,
                                            const terminal::Receiver<worker_io::StdinItem>& input) {
  bool stop = false;
  std::optional<Clock::time_point> kill_at;
  bool killed = false;
  for (;;) {
    std::optional<worker_io::StdinItem> item;
    terminal::RecvStatus received;
    // Drains the queue on each round, which also picks up frames that arrived before the notifier
    // was set. Lines other than a shutdown are discarded here.
    while ((received = input.try_recv(item)) == terminal::RecvStatus::Item) {
      stop = stop || is_shutdown_frame(*item);
      item.reset();
    }
    // The end of input means the broker is gone or let us go: as a shutdown.
    stop = stop || received == terminal::RecvStatus::Closed;
    std::unique_lock lock(ev.mutex);
    stop = stop || ev.stop;
    // Checked before the stop, so a run that has already ended is reported by its real status and
    // no signal is sent.
    if (ev.finished()) return std::move(*ev.status);
    // kill_at doubles as the mark that SIGTERM went out, so repeated stops neither signal again
    // nor extend the grace. With a stop at t = 0 s, SIGKILL is due at t = 2 s.
    if (stop && !kill_at) {
      lock.unlock();
      child::signal_group(group, SIGTERM);
      kill_at = Clock::now() + kStopGrace;
      continue;
    }
    if (kill_at && !killed && Clock::now() >= *kill_at) {
      lock.unlock();
      child::signal_group(group, SIGKILL);
      killed = true;
      continue;
    }
    auto ready = [&] { return ev.poked; };
    // A time limit is needed only between the two signals. Before SIGTERM and after SIGKILL, only
    // an event can move the loop on.
    if (kill_at && !killed) {
      ev.cv.wait_until(lock, *kill_at, ready);
    } else {
      ev.cv.wait(lock, ready);
    }
    ev.poked = false;
  }
}

}  // namespace

RunOutcome run_headless_delivery(protocol::HeadlessProvider provider,
                                 const std::vector<std::string>& extra_args,
                                 const protocol::TrellanDelivery& delivery,
                                 const std::optional<std::string>& request_id,
                                 const worker_io::EncodedFrameSender& out,
                                 const terminal::Receiver<worker_io::StdinItem>& input,
                                 std::shared_ptr<worker_io::LinePool> pool) {
  HeadlessCommandLine line = build_headless_command(provider, delivery.body, extra_args);
  // Refused before anything is started, so this path sends no delivery_ack.
  if (auto reason = unpassable_command_reason(line)) {
    send_failure(out, delivery, request_id, code::kSpawnFailed,
                 protocol::spawn_failed_message(line.program, *reason));
    return {1, std::nullopt};
  }
  child::ChildCommand spec{line.program, line.args};
  spec.env = child::environment_with(line.env);
  spec.stdout_mode = spec.stderr_mode = child::Stdio::Pipe;
  spec.kill_with_parent = true;
  // Armed first: a stop that comes while the agent starts is not lost.
  auto ev = std::make_shared<RunEvents>();
  arm_stop_signals([ev](int) { ev->update([](RunEvents& e) { e.stop = true; }); });
  auto child = child::BlockingChild::spawn(spec);
  if (!child.ok()) {
    disarm_stop_signals();
    send_failure(out, delivery, request_id, code::kSpawnFailed,
                 protocol::spawn_failed_message(line.program, child.error().message()));
    return {1, std::nullopt};
  }
  const pid_t pid = child->pid();
  child::GroupGuard guard = child::GroupGuard::start(pid);
  // The ack says that the agent was started, not that it succeeded; the outcome follows in a later
  // frame.
  worker_io::enqueue_frame(
      out, ft::kDeliveryAck, request_id,
      protocol::delivery_ack_payload_to_value({delivery.delivery_id, delivery.event_id}));

  // The change is empty on purpose: update still sets poked, which wakes the loop to read the
  // input itself.
  input.set_notifier([ev] { ev->update([](RunEvents&) {}); });
  // Captures ev, out and pool by value, so each forwarding thread holds its own copies.
  auto forward = [ev, out, pool](int fd, protocol::WorkerStream stream) {
    forward_provider_stream(fd, stream, out, pool);
    ev->update([](RunEvents& e) { ++e.streams_done; });
  };
  std::thread stdout_forwarder(forward, child->take_stdout(), protocol::WorkerStream::Stdout);
  std::thread stderr_forwarder(forward, child->take_stderr(), protocol::WorkerStream::Stderr);
  // The blocking wait has its own thread because the worker task must stay free to react to stops.
  std::thread waiter([ev, pid] {
    auto status = child::wait_blocking(pid);
    ev->update([&](RunEvents& e) { e.status = std::move(status); });
  });

  Result<child::ExitStatus> status = join_headless_run(pid, *ev, input);
  // Both callbacks are withdrawn before the joins; from here on a stop no longer has a run to end.
  disarm_stop_signals();
  input.set_notifier({});
  stdout_forwarder.join();
  stderr_forwarder.join();
  waiter.join();
  guard.dismiss();

  const auto& d = delivery;
  if (!status.ok()) {
    send_failure(out, d, request_id, code::kWaitFailed,
                 protocol::wait_failed_message(line.program, status.error().message()));
    return {1, std::nullopt};
  }
  // Three endings remain: code 0 is verified, another code such as 3 is a failed delivery returned
  // as 3, and no code means a signal ended the agent. The failures here send delivery_failed
  // without worker_error.
  if (status->code && *status->code == 0) {
    worker_io::enqueue_frame(out, ft::kDeliveryVerified, std::nullopt,
                             protocol::delivery_verified_payload(d.delivery_id, d.event_id));
    return {0, std::nullopt};
  }
  if (status->code) {
    worker_io::enqueue_frame(
        out, ft::kDeliveryFailed, std::nullopt,
        protocol::delivery_failed_payload(d.delivery_id, d.event_id,
                                          protocol::program_exit_reason(line.program, *status->code)));
    return {*status->code, std::nullopt};
  }
  std::string signal = child::signal_name(status->signal.value_or(0));
  worker_io::enqueue_frame(
      out, ft::kDeliveryFailed, std::nullopt,
      protocol::delivery_failed_payload(d.delivery_id, d.event_id,
                                        protocol::program_signal_reason(line.program, signal)));
  return {std::nullopt, signal};
}

}  // namespace atb::headless
