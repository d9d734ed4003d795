/*
 * Carries messages to workers through a table of pending records, and closes worker requests whose
 * worker is gone or too slow. deliver_new puts a record in the table and makes the first attempt
 * through deliver_to_worker; run_delivery_retries later takes due records by the same route. A
 * record stays in the table after a successful write, and goes when its attempts run out, its
 * worker is missing or take_worker_deliveries removes it. The table may change during a co_await,
 * so records are looked up again by id afterwards. Worker requests live in a second table, where
 * an entry is answered just before it is erased.
 */
#include "broker/requests/pending_deliveries.hpp"

#include <algorithm>
#include <set>

#include "broker/protocol/broker_event.hpp"
#include "broker/runtime/handoffs.hpp"
#include "broker/runtime/loop_state.hpp"
#include "broker/runtime/runtime_utils.hpp"
#include "broker/worker/frames.hpp"
#include "common/log.hpp"
#include "common/platform.hpp"
#include "common/unicode.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::requests {

namespace {

constexpr std::string_view kWorkerTarget = "trellan_broker::worker";
constexpr std::string_view kDeliveryTarget = "trellan_broker::runtime::delivery";
constexpr std::string_view kBrokerField = "agent_trellan::broker";
using Clock = std::chrono::steady_clock;

// Stops at the maximum: a wrap from 4294967295 to 0 would make the record look never tried.
std::uint32_t one_more(std::uint32_t n) {
  return n == UINT32_MAX ? n : n + 1;
}

// Copies out of the record, so the callers move it out of the table before they erase its entry
// and then pass it here.
attempt::Failed failed_from(std::string id, const runtime::PendingDelivery& record, std::string reason) {
  return attempt::Failed{record.worker_name,   std::move(id),          record.delivery.event_id,
                         record.delivery.from, record.delivery.target, std::move(reason),
                         record.attempts};
}

}  // namespace

std::string new_prefixed_id(std::string_view prefix) {
  return std::string(prefix) + platform::random_uuid_hex();
}

// The interval, but at least five seconds: 2 seconds gives 5, 8 gives 8.
std::chrono::steady_clock::duration delivery_hold(std::chrono::steady_clock::duration retry_interval) {
  return std::max<Clock::duration>(retry_interval, std::chrono::seconds(5));
}

// Makes one attempt for one record. Failed means the record has been removed, Abandoned that it
// stays uncounted, Sent that a write went through and the record stays. Unchanged covers a record
// that is gone and a failed write with attempts left.
boost::asio::awaitable<DeliveryAttemptOutcome> deliver_to_worker(
    runtime::BrokerLoopState& state, std::string delivery_id, Clock::time_point at,
    std::optional<std::chrono::milliseconds> caller_deadline) {
  auto& pending = state.pending_deliveries;
  auto it = pending.find(delivery_id);
  if (it == pending.end()) co_return attempt::Unchanged{};
  // A successful write leaves the record in place even when it used up the last attempt, so such a
  // record ends here at its next turn. That write cleared last_error, which is why there is a
  // default reason.
  if (it->second.attempts >= kMaxDeliveryAttempts) {
    auto record = std::move(it->second);
    pending.erase(it);
    std::string reason = record.last_error.value_or("max delivery retries exceeded");
    co_return failed_from(std::move(delivery_id), record, std::move(reason));
  }
  if (!worker::worker_exists(state.workers, it->second.worker_name)) {
    auto record = std::move(it->second);
    pending.erase(it);
    co_return failed_from(std::move(delivery_id), record, "recipient gone");
  }
  const std::string worker_name = it->second.worker_name;
  // Its input still holds a frame someone gave up on: this one would only
  // wait out a deadline of its own behind it. It waits for the drain instead.
  if (worker::worker_input_stalled(state.workers, worker_name)) co_return attempt::Abandoned{};
  // Valid only until the write is awaited; the payload is built before that, and worker_name is a
  // copy.
  const auto& delivery = it->second.delivery;
  log::debug(kWorkerTarget, "delivering event to worker",
             {log::field("target", "broker::deliver"), log::field("worker", worker_name),
              log::field("from", delivery.from), log::field("target", delivery.target),
              log::field("event_id", delivery.event_id)});
  worker::FrameWrite written{ok(), false};
  nlohmann::json payload;
  try {
    payload = protocol::trellan_delivery_to_value(delivery);
  } catch (const std::exception& e) {
    // Turned into a result so that it counts as an attempt like a failed write, and a message that
    // can't be serialized is given up at the limit instead of being retried forever.
    written.result = Error(e.what()).context("failed to serialize delivery for worker '" + worker_name + "'");
  }
  if (written.result.ok()) {
    auto writing = worker::write_worker_frame_within(state.workers, worker_name, "deliver_trellan",
                                                     std::nullopt, std::move(payload), caller_deadline);
    written = co_await std::move(writing);
  }
  // The record may have been taken out while the write was suspended, which leaves nothing to
  // count or reschedule.
  auto again = pending.find(delivery_id);
  if (again == pending.end()) co_return attempt::Unchanged{};
  // Nothing reached the worker for certain, so nothing is counted; the
  // record is tried again at its next tick.
  if (written.timed_out) co_return attempt::Abandoned{};
  auto& record = again->second;
  record.attempts = one_more(record.attempts);
  // Counted from the start of the attempt, not the end of the write: started at second 100 with an
  // interval of 10, the record is due at 110 even if the write took 3.
  record.next_retry_at = at + state.delivery_retry_interval;
  if (written.result.ok()) {
    record.last_error.reset();
    co_return attempt::Sent{record.worker_name, record.delivery.event_id, record.attempts};
  }
  record.last_error = written.result.error().to_string();
  // With a limit of 3, for example, the first two failed writes return Unchanged, and the third
  // removes the record and returns Failed with 3 attempts.
  if (record.attempts < kMaxDeliveryAttempts) co_return attempt::Unchanged{};
  auto gone = std::move(record);
  pending.erase(again);
  std::string reason = *gone.last_error;
  co_return failed_from(std::move(delivery_id), gone, std::move(reason));
}

namespace {

// A new record in the table, due at once; its delivery id.
std::string record_new(runtime::BrokerLoopState& state, NewDelivery parts, Clock::time_point started) {
  std::string id = new_prefixed_id("del_");
  runtime::PendingDelivery record;
  record.worker_name = parts.worker;
  record.delivery = protocol::TrellanDelivery{id,
                                              std::move(parts.event_id),
                                              std::move(parts.workspace_id),
                                              std::move(parts.workspace_alias),
                                              std::move(parts.from),
                                              std::move(parts.target),
                                              std::move(parts.body),
                                              std::move(parts.thread_id),
                                              parts.priority,
                                              parts.injection_mode};
  record.next_retry_at = started;
  record.queued_at_ms = runtime::now_unix_ms();
  state.pending_deliveries.insert_or_assign(id, std::move(record));
  return id;
}

}  // namespace

// The caller sees ok also when the write failed with attempts left, as the retry pass still has
// the record. An attempt that removed the record gives a plain error; an abandoned one sets the
// timed_out flag, and the record stays.
boost::asio::awaitable<HandOver> deliver_new(runtime::BrokerLoopState& state, NewDelivery parts,
                                             std::optional<std::chrono::milliseconds> caller_deadline) {
  const auto started = Clock::now();
  std::string id = record_new(state, std::move(parts), started);
  auto attempting = deliver_to_worker(state, id, started, caller_deadline);
  auto outcome = co_await std::move(attempting);
  if (auto* failed = std::get_if<attempt::Failed>(&outcome)) co_return HandOver{Error(failed->reason), false};
  if (std::holds_alternative<attempt::Abandoned>(outcome)) co_return HandOver{Error("timed out"), true};
  co_return HandOver{ok(), false};
}

// No attempt is made here. The record is due at once, so the worker must be in the registry by the
// next retry pass, or that pass ends it with "recipient gone".
std::string hold_for_restart(runtime::BrokerLoopState& state, NewDelivery parts) {
  return record_new(state, std::move(parts), Clock::now());
}

namespace {

// A due record the pass leaves to its worker: one the worker holds, or one
// written at least once to a worker that is still working through its input
// (its answer for this record is then on its way, the worker's frames coming
// in order).
bool left_to_worker(const runtime::BrokerLoopState& state, const runtime::PendingDelivery& record,
                    Clock::time_point now) {
  auto it = state.workers.workers.find(record.worker_name);
  if (it == state.workers.workers.end()) return false;
  const auto& handle = it->second;
  // The start time tells one run of a worker from the next under the same name, so a hold by the
  // earlier run lapses after a restart.
  if (record.held_by && *record.held_by == handle.started_at) return true;
  if (record.attempts == 0 || !handle.last_delivery_progress) return false;
  // With a 2-second interval the hold is 5: progress 3 seconds ago postpones the record, progress
  // 5 or more seconds ago lets it be written again.
  return now - *handle.last_delivery_progress < delivery_hold(state.delivery_retry_interval);
}

}  // namespace

boost::asio::awaitable<void> run_delivery_retries(runtime::BrokerLoopState& state, Clock::time_point now) {
  // Ids are collected first because attempts erase records and suspend, either of which could
  // invalidate an iterator over the table.
  std::vector<std::string> due;
  for (const auto& [id, record] : state.pending_deliveries)
    if (record.next_retry_at <= now) due.push_back(id);
  // Workers whose write was abandoned in this pass: their input does not
  // take frames now, and the next tick tries again.
  std::set<std::string> stalled;
  for (auto& id : due) {
    auto it = state.pending_deliveries.find(id);
    if (it == state.pending_deliveries.end()) continue;
    // Skipped without touching next_retry_at, so the worker's other records are still due at the
    // next pass.
    if (stalled.count(it->second.worker_name)) continue;
    if (left_to_worker(state, it->second, now)) {
      it->second.next_retry_at = now + state.delivery_retry_interval;
      continue;
    }
    // Read before the attempt raises the count: a first write, as for a record from
    // hold_for_restart, emits no retry event.
    const bool repeat = it->second.attempts != 0;
    const std::string worker_name = it->second.worker_name;
    auto attempting = deliver_to_worker(state, id, now);
    auto outcome = co_await std::move(attempting);
    if (std::holds_alternative<attempt::Abandoned>(outcome)) {
      stalled.insert(worker_name);
    } else if (auto* sent = std::get_if<attempt::Sent>(&outcome)) {
      if (!repeat) continue;
      protocol::BrokerEvent event =
          protocol::DeliveryRetry{sent->worker_name, id, sent->event_id, sent->attempts};
      auto emitting = runtime::emit_broker_event(state.api_events, event);
      (void)co_await std::move(emitting);
    } else if (auto* failed = std::get_if<attempt::Failed>(&outcome)) {
      protocol::BrokerEvent event = protocol::MessageDeliveryFailed{
          failed->worker_name, failed->delivery_id, failed->event_id, failed->from,
          failed->target,      failed->attempts,    failed->reason};
      auto emitting = runtime::emit_broker_event(state.api_events, event);
      (void)co_await std::move(emitting);
    }
  }
}

std::vector<runtime::PendingDelivery> take_worker_deliveries(runtime::PendingDeliveries& pending,
                                                             std::string_view worker) {
  std::vector<runtime::PendingDelivery> out;
  for (auto it = pending.begin(); it != pending.end();) {
    if (it->second.worker_name == worker) {
      out.push_back(std::move(it->second));
      it = pending.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

boost::asio::awaitable<Result<void>> emit_delivery_event(runtime::FrameSender& tx,
                                                         const std::vector<runtime::PendingDelivery>& records,
                                                         std::string reason) {
  // Stops at the first event that can't be sent and returns its error, leaving the rest
  // unreported; an empty list gives ok.
  for (const auto& record : records) {
    protocol::BrokerEvent event = protocol::MessageDeliveryFailed{record.worker_name,
                                                                  record.delivery.delivery_id,
                                                                  record.delivery.event_id,
                                                                  record.delivery.from,
                                                                  record.delivery.target,
                                                                  record.attempts,
                                                                  reason};
    auto emitting = runtime::emit_broker_event(tx, event);
    auto emitted = co_await std::move(emitting);
    if (!emitted.ok()) co_return emitted;
  }
  co_return ok();
}

// The reply goes out before the erase, which destroys its sender. The pairs of request id and kind
// are returned for the caller's log.
std::vector<std::pair<std::string, std::string>> take_pending_requests_for_worker(
    runtime::PendingWorkerRequests& pending, std::string_view worker) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto it = pending.begin(); it != pending.end();) {
    if (it->second.worker_name != worker) {
      ++it;
      continue;
    }
    std::string name(worker);
    (void)it->second.reply.send(runtime::WorkerReply(
        runtime::WorkerCallError{"worker_disappeared", "worker '" + name + "' exited before responding"}));
    out.emplace_back(it->first, it->second.kind);
    it = pending.erase(it);
  }
  return out;
}

void fail_pending_requests_for_gone_worker(runtime::PendingWorkerRequests& pending, std::string_view worker,
                                           std::string_view reason) {
  for (const auto& [request_id, kind] : take_pending_requests_for_worker(pending, worker))
    log::warn(kDeliveryTarget, "failed pending worker request because worker is gone",
              {log::field("target", kBrokerField), log::field("request_id", request_id),
               log::field("worker", worker), log::field("kind", kind), log::field("reason", reason)});
}

std::vector<TimedOutRequest> take_timed_out_requests(runtime::PendingWorkerRequests& pending,
                                                     Clock::time_point now) {
  std::vector<TimedOutRequest> out;
  for (auto it = pending.begin(); it != pending.end();) {
    // A deadline equal to now counts as passed: at 100, deadlines of 99 and 100 time out and 101
    // stays.
    if (it->second.deadline > now) {
      ++it;
      continue;
    }
    (void)it->second.reply.send(
        runtime::WorkerReply(runtime::WorkerCallError{"worker_timeout", "worker did not respond in time"}));
    out.push_back({it->first, it->second.worker_name, it->second.kind});
    it = pending.erase(it);
  }
  return out;
}

}  // namespace atb::requests

namespace atb::runtime {

// An error comes back only when the attempt ended with the record removed. A failed write with
// attempts left also returns ok and is left to the retry pass.
boost::asio::awaitable<Result<void>> queue_and_deliver(BrokerLoopState& state, DeliveryRequest request) {
  auto delivering = requests::deliver_new(state, std::move(request));
  auto handed = co_await std::move(delivering);
  // A write not through in time leaves the record for the next tick.
  if (handed.timed_out) co_return ok();
  co_return std::move(handed.result);
}

}  // namespace atb::runtime
