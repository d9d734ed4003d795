/*
 * Queues bytes for the agent's terminal and matches each write with its outcome later. Both typing
 * calls go through queue_input, which appends a record to state.unwritten and adds its size to
 * state.unwritten_bytes. collect_pty_input takes records off the front and subtracts their sizes,
 * so they leave in the order they were queued.
 */
#include "broker/pty_worker/pty_input.hpp"

#include "broker/protocol/broker_to_worker.hpp"
#include "broker/protocol/worker_to_broker.hpp"
#include "common/log.hpp"

namespace atb::pty_worker {
namespace ft = protocol::frame_type;

namespace {

constexpr std::string_view kQueueFull = "pty write queue is full";

// Callers deal with Empty before this, so a status without an item means no outcome will come, and
// it becomes an error.
Result<void> take_outcome(std::optional<Result<void>>& slot, terminal::RecvStatus status) {
  if (status == terminal::RecvStatus::Item && slot) return std::move(*slot);
  return Error("pty write drainer exited before acknowledging queued write");
}

Result<void> queue_input(PtyWorkerState& state, std::string_view bytes, std::optional<std::string> request_id,
                         bool report) {
  // Finished writes are collected first so they no longer count against the bound. With 200 KiB
  // still waiting, 100 KiB more is refused; with nothing waiting, even 1 MiB is queued.
  collect_pty_input(state);
  // One write into an idle terminal is always taken, whatever its size.
  if (!state.unwritten.empty() && state.unwritten_bytes + bytes.size() > kPendingInputBytes) {
    return Error(kInputFullMessage);
  }
  auto done = terminal::queue_pty_write(*state.session, bytes);
  if (!done.ok()) {
    if (done.error().message() == kQueueFull) return Error(kInputFullMessage);
    return std::move(done).error();
  }
  state.unwritten.push_back(PendingInput{std::move(*done), bytes.size(), std::move(request_id), report, {}});
  state.unwritten_bytes += bytes.size();
  return {};
}

}  // namespace

Result<void> type_into_pty(PtyWorkerState& state, std::string_view bytes,
                           std::optional<std::string> request_id, bool report) {
  return queue_input(state, bytes, std::move(request_id), report);
}

Result<void> type_and_wait(PtyWorkerState& state, std::string_view bytes, nanoseconds wait) {
  ATB_TRY_VOID(queue_input(state, bytes, std::nullopt, false));
  // Valid until collect_pty_input runs below, which may remove this record.
  PendingInput& mine = state.unwritten.back();
  // A flooding agent must not stall its reader while this waits for the terminal.
  const auto& output = state.session->output_state;
  if (output) output->begin_overflow();
  std::optional<Result<void>> slot;
  auto status = mine.done.recv_for(std::chrono::duration_cast<milliseconds>(wait), slot);
  if (output) output->end_overflow();
  if (status == terminal::RecvStatus::Empty) return {};  // still queued: collected later
  Result<void> outcome = take_outcome(slot, status);
  // A stored outcome also keeps the collector from receiving on `done` a second time.
  mine.outcome = Result<void>();  // handled here, not reported again
  collect_pty_input(state);
  if (!outcome.ok()) return std::move(outcome).error().context("failed to write queued input to pty");
  return {};
}

void collect_pty_input(PtyWorkerState& state) {
  while (!state.unwritten.empty()) {
    PendingInput& front = state.unwritten.front();
    if (!front.outcome) {
      std::optional<Result<void>> slot;
      auto status = front.done.try_recv(slot);
      // Stops at the oldest unfinished write even if later ones are done, which keeps failure
      // reports in typing order.
      if (status == terminal::RecvStatus::Empty) return;
      front.outcome = take_outcome(slot, status);
    }
    PendingInput input = std::move(front);
    state.unwritten.pop_front();
    // The count is unsigned; the limit keeps it from wrapping below zero.
    state.unwritten_bytes -= std::min(state.unwritten_bytes, input.bytes);
    if (input.outcome->ok() || !input.report) continue;
    Error error = std::move(*input.outcome).error().context("failed to write queued input to pty");
    log::warn(kWorkerLogTarget, protocol::kPtyWriteFailedLog, {log::field("error", error.chain_text())});
    state.send(ft::kWorkerError, input.request_id,
               protocol::pty_write_failed_reply(error.message()).payload());
  }
}

bool pty_input_pending(const PtyWorkerState& state) {
  return !state.unwritten.empty();
}

}  // namespace atb::pty_worker
