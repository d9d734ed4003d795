#include "broker/delivery/pending_deliveries.hpp"

#include <algorithm>
#include <set>

#include "broker/protocol/broker_event.hpp"
#include "broker/loop_state/loop_state.hpp"
#include "broker/loop_state/pending_order.hpp"
#include "broker/loop_state/runtime_utils.hpp"
#include "broker/worker/frames.hpp"
#include "broker/worker/headless_runs.hpp"
#include "broker/worker/stdin_writer.hpp"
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
// A worker's input pipe holds 64 KiB.
constexpr std::size_t kLargeMessageBytes = 64 * 1024;
using Clock = std::chrono::steady_clock;

std::uint32_t one_more(std::uint32_t n) {
  return n == UINT32_MAX ? n : n + 1;
}

attempt::Failed failed_from(std::string id, const runtime::PendingDelivery& record, std::string reason) {
  return attempt::Failed{record.worker_name,   std::move(id),          record.delivery.event_id,
                         record.delivery.from, record.delivery.target, std::move(reason),
                         record.attempts};
}

}  // namespace

std::string new_prefixed_id(std::string_view prefix) {
  return std::string(prefix) + platform::random_uuid_hex();
}

std::chrono::steady_clock::duration delivery_hold(std::chrono::steady_clock::duration retry_interval) {
  return std::max<Clock::duration>(retry_interval, std::chrono::seconds(5));
}

namespace {

// A finished write of the record `it` (still in the table): counted, next
// due one interval after `at`, given up at the tenth failed write.
DeliveryAttemptOutcome record_written(runtime::BrokerLoopState& state, runtime::PendingDeliveries::iterator it,
                                      Clock::time_point at, const Result<void>& written) {
  auto& record = it->second;
  record.in_flight.reset();
  record.attempts = one_more(record.attempts);
  record.next_retry_at = at + state.delivery_retry_interval;
  if (written.ok()) {
    record.last_error.reset();
    // The worker that held it has gone: this one has it now, or tells.
    auto running = state.workers.workers.find(record.worker_name);
    if (record.held_by && running != state.workers.workers.end() && *record.held_by != running->second.started_at)
      record.held_by.reset();
    return attempt::Sent{record.worker_name, record.delivery.event_id, record.attempts};
  }
  record.last_error = written.error().to_string();
  if (record.attempts < kMaxDeliveryAttempts) return attempt::Unchanged{};
  std::string id = it->first;
  auto gone = std::move(record);
  state.pending_deliveries.erase(it);
  std::string reason = *gone.last_error;
  return failed_from(std::move(id), gone, std::move(reason));
}

std::string write_context(const std::string& worker_name) {
  return "failed writing frame to worker '" + worker_name + "'";
}

}  // namespace

boost::asio::awaitable<DeliveryAttemptOutcome> deliver_to_worker(
    runtime::BrokerLoopState& state, std::string delivery_id, Clock::time_point at,
    std::optional<std::chrono::milliseconds> caller_deadline) {
  auto& pending = state.pending_deliveries;
  auto it = pending.find(delivery_id);
  if (it == pending.end()) co_return attempt::Unchanged{};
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
  // Its earlier frame is still on its way: the pass settles it first.
  if (it->second.in_flight) co_return attempt::Abandoned{};
  const std::string worker_name = it->second.worker_name;
  // Its input still holds a frame someone gave up on: this one would only
  // wait out a deadline of its own behind it. It waits for the drain instead.
  if (worker::worker_input_stalled(state.workers, worker_name)) co_return attempt::Abandoned{};
  const bool repeat = it->second.attempts != 0;
  const auto& delivery = it->second.delivery;
  log::debug(kWorkerTarget, "delivering event to worker",
             {log::field("target", "broker::deliver"), log::field("worker", worker_name),
              log::field("from", delivery.from), log::field("target", delivery.target),
              log::field("event_id", delivery.event_id)});
  auto limit = worker::local_delivery_timeout();
  if (caller_deadline) limit = std::min(limit, *caller_deadline);
  if (!it->second.shared) it->second.shared = std::make_shared<const protocol::TrellanDelivery>(delivery);
  std::shared_ptr<const protocol::TrellanDelivery> message = it->second.shared;
  if (state.workers.workers.find(worker_name)->second.headless) {
    // A headless agent takes one delivery a run: its runs decide when this one goes.
    auto writing = worker::write_worker_frame_within(state.workers, worker_name, "deliver_trellan", std::nullopt,
                                                     protocol::trellan_delivery_to_value(*message), limit);
    auto headless_written = co_await std::move(writing);
    auto again = pending.find(delivery_id);
    if (again == pending.end()) co_return attempt::Unchanged{};
    if (headless_written.timed_out) co_return attempt::Abandoned{};
    co_return record_written(state, again, at, headless_written.result);
  }
  // A message larger than a pipe holds is never through at once: its frame
  // is made by the writer, beside the loop, and the loop does not wait.
  const bool large = message->body.size() >= kLargeMessageBytes;
  std::optional<Result<void>> written;
  std::string line;
  if (!large) {
    try {
      line = worker::worker_frame_line("deliver_trellan", std::nullopt, protocol::trellan_delivery_to_value(*message));
    } catch (const std::exception& e) {
      written = Result<void>(
          Error(e.what()).context("failed to serialize delivery for worker '" + worker_name + "'"));
    }
  }
  std::shared_ptr<worker::StdinWriter> writer = state.workers.workers.find(worker_name)->second.stdin;
  if (!written && !writer) written = Result<void>(Error("worker input closed").context(write_context(worker_name)));
  std::shared_ptr<runtime::WriteInFlight> write;
  if (!written && large) {
    auto make = [message] {
      return worker::worker_frame_line("deliver_trellan", std::nullopt, protocol::trellan_delivery_to_value(*message));
    };
    auto handed = writer->hand_over(std::function<std::string()>(std::move(make)));
    if (!handed.ok()) {
      written = Result<void>(std::move(handed).error().context(write_context(worker_name)));
    } else {
      write = std::make_shared<runtime::WriteInFlight>(
          runtime::WriteInFlight{writer, std::move(handed).value(), at, limit, repeat});
      it->second.in_flight = write;
      co_return attempt::OnItsWay{std::move(write)};
    }
  } else if (!written) {
    auto handed = writer->hand_over(std::move(line));
    if (!handed.ok()) {
      written = Result<void>(std::move(handed).error().context(write_context(worker_name)));
    } else {
      write = std::make_shared<runtime::WriteInFlight>(
          runtime::WriteInFlight{writer, std::move(handed).value(), at, limit, repeat});
      // Only while the pipe takes it at once; never for the worker itself.
      auto settling = writer->until_through_or_waiting(write->frame, limit);
      co_await std::move(settling);
    }
  }
  auto again = pending.find(delivery_id);
  if (again == pending.end()) co_return attempt::Unchanged{};
  if (write) {
    auto view = writer->look(write->frame);
    if (!view.result) {
      again->second.in_flight = write;
      co_return attempt::OnItsWay{std::move(write)};
    }
    if (!view.result->ok())
      written = Result<void>(Error(view.result->error()).context(write_context(worker_name)));
    else
      written = ok();
  }
  co_return record_written(state, again, at, *written);
}

boost::asio::awaitable<HandOver> wait_on_its_way(std::shared_ptr<runtime::WriteInFlight> write) {
  auto waiting = write->writer->wait(write->frame, write->limit);
  auto outcome = co_await std::move(waiting);
  if (outcome.timed_out) co_return HandOver{std::move(outcome.result), true, nullptr, true};
  // A failed write leaves the record for retry: a success to the caller.
  co_return HandOver{ok(), false, nullptr};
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
  record.queue_place = runtime::next_queue_place();
  record.shared = std::make_shared<const protocol::TrellanDelivery>(record.delivery);
  state.pending_deliveries.insert_or_assign(id, std::move(record));
  return id;
}

}  // namespace

boost::asio::awaitable<HandOver> deliver_new(runtime::BrokerLoopState& state, NewDelivery parts,
                                             std::optional<std::chrono::milliseconds> caller_deadline) {
  const auto started = Clock::now();
  std::string id = record_new(state, std::move(parts), started);
  auto attempting = deliver_to_worker(state, id, started, caller_deadline);
  auto outcome = co_await std::move(attempting);
  if (auto* failed = std::get_if<attempt::Failed>(&outcome))
    co_return HandOver{Error(failed->reason), false, nullptr};
  if (std::holds_alternative<attempt::Abandoned>(outcome))
    co_return HandOver{Error("timed out"), true, nullptr, true};
  if (auto* on_its_way = std::get_if<attempt::OnItsWay>(&outcome))
    co_return HandOver{ok(), false, std::move(on_its_way->write)};
  co_return HandOver{ok(), false, nullptr};
}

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
  if (record.held_by && *record.held_by == handle.started_at) return true;
  if (record.attempts == 0 || !handle.last_delivery_progress) return false;
  return now - *handle.last_delivery_progress < delivery_hold(state.delivery_retry_interval);
}

// A record reported held by a worker that has been replaced since (a
// restart): the new worker has never seen it, so it goes at once.
bool held_by_gone_worker(const runtime::BrokerLoopState& state, const runtime::PendingDelivery& record) {
  if (!record.held_by) return false;
  auto it = state.workers.workers.find(record.worker_name);
  return it != state.workers.workers.end() && *record.held_by != it->second.started_at;
}

// A record not due yet that its running worker holds, or keeps for a later
// run: the records behind it need not wait for it.
bool with_its_worker(const runtime::BrokerLoopState& state, const std::string& id,
                     const runtime::PendingDelivery& record) {
  auto it = state.workers.workers.find(record.worker_name);
  if (it == state.workers.workers.end()) return false;
  if (record.held_by && *record.held_by == it->second.started_at) return true;
  return worker::delivery_waits_for_run(state.workers, record.worker_name, id);
}

}  // namespace

namespace {

// The record's frame on its way, looked at again: through (counted as the
// attempt it was), given up (nothing counted), or still on its way (none).
// One begun longer than its limit ago is given up now; one not begun is
// withdrawn once a frame ahead of it was given up.
std::optional<DeliveryAttemptOutcome> settle_in_flight(runtime::BrokerLoopState& state,
                                                       runtime::PendingDeliveries::iterator it) {
  auto write = it->second.in_flight;
  auto view = write->writer->look(write->frame);
  if (!view.result && !view.given_up) {
    // Real time: the pipe's own clock, not the tick's point on the schedule.
    const bool past_limit = view.begun_at && Clock::now() - *view.begun_at >= write->limit;
    if (!past_limit && (view.begun_at || !write->writer->stalled())) return std::nullopt;
    write->writer->give_up(write->frame);
    view = write->writer->look(write->frame);
  }
  if (!view.result) {
    it->second.in_flight.reset();
    return attempt::Abandoned{};
  }
  Result<void> written = ok();
  if (!view.result->ok())
    written = Result<void>(Error(view.result->error()).context(write_context(it->second.worker_name)));
  return record_written(state, it, write->at, written);
}

boost::asio::awaitable<void> report_attempt(runtime::BrokerLoopState& state, const std::string& id, bool repeat,
                                            const DeliveryAttemptOutcome& outcome) {
  if (auto* sent = std::get_if<attempt::Sent>(&outcome)) {
    if (!repeat) co_return;
    protocol::BrokerEvent event = protocol::DeliveryRetry{sent->worker_name, id, sent->event_id, sent->attempts};
    auto emitting = runtime::emit_broker_event(state.api_events, event);
    (void)co_await std::move(emitting);
  } else if (auto* failed = std::get_if<attempt::Failed>(&outcome)) {
    // Its worker may only be stopped and type it yet: then it is confirmed after all.
    state.given_up_deliveries.remember(
        {failed->worker_name, failed->delivery_id, failed->event_id, failed->from, failed->target});
    protocol::BrokerEvent event = protocol::MessageDeliveryFailed{
        failed->worker_name, failed->delivery_id, failed->event_id, failed->from,
        failed->target,      failed->attempts,    failed->reason};
    auto emitting = runtime::emit_broker_event(state.api_events, event);
    (void)co_await std::move(emitting);
  }
}

}  // namespace

boost::asio::awaitable<void> run_delivery_retries(runtime::BrokerLoopState& state, Clock::time_point now) {
  // Workers whose input does not take frames now: one of its frames is
  // still on its way, or a write to it was abandoned in this pass. The next
  // tick tries again.
  std::set<std::string> busy;
  // Oldest queued first: a worker reads its messages in the order they came.
  auto on_its_way = runtime::ids_in_queue_order(state.pending_deliveries,
                                                [](const auto& record) { return record.in_flight != nullptr; });
  for (auto& id : on_its_way) {
    auto it = state.pending_deliveries.find(id);
    if (it == state.pending_deliveries.end() || !it->second.in_flight) continue;
    const bool repeat = it->second.in_flight->repeat;
    const std::string worker_name = it->second.worker_name;
    auto settled = settle_in_flight(state, it);
    if (!settled) {
      busy.insert(worker_name);
      continue;
    }
    auto reporting = report_attempt(state, id, repeat, *settled);
    co_await std::move(reporting);
  }

  // Workers with an older record that is not due and that they do not hold
  // (nor keep for a later run): their newer records wait behind it, so that
  // a worker (a restarted one, or a headless agent's next run) takes them in
  // the order they came.
  std::set<std::string> held_back;
  for (auto& id : runtime::ids_in_queue_order(state.pending_deliveries)) {
    auto it = state.pending_deliveries.find(id);
    if (it == state.pending_deliveries.end()) continue;
    if (busy.count(it->second.worker_name) || held_back.count(it->second.worker_name)) continue;
    if (it->second.next_retry_at > now && !held_by_gone_worker(state, it->second)) {
      if (!with_its_worker(state, id, it->second)) held_back.insert(it->second.worker_name);
      continue;
    }
    if (left_to_worker(state, it->second, now)) {
      it->second.next_retry_at = now + state.delivery_retry_interval;
      continue;
    }
    const bool repeat = it->second.attempts != 0;
    const std::string worker_name = it->second.worker_name;
    auto attempting = deliver_to_worker(state, id, now);
    auto outcome = co_await std::move(attempting);
    if (std::holds_alternative<attempt::Abandoned>(outcome) || std::holds_alternative<attempt::OnItsWay>(outcome)) {
      busy.insert(worker_name);
      continue;
    }
    auto reporting = report_attempt(state, id, repeat, outcome);
    co_await std::move(reporting);
  }
}

boost::asio::awaitable<Result<void>> emit_delivery_event(runtime::FrameSender& tx,
                                                         const std::vector<runtime::PendingDelivery>& records,
                                                         std::string reason) {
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

boost::asio::awaitable<Result<void>> queue_and_deliver(BrokerLoopState& state, DeliveryRequest request) {
  auto delivering = requests::deliver_new(state, std::move(request));
  auto handed = co_await std::move(delivering);
  // A write not through in time leaves the record for the next tick.
  if (handed.timed_out) co_return ok();
  co_return std::move(handed.result);
}

}  // namespace atb::runtime
