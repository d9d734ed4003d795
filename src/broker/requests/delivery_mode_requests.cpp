// Reading and changing a worker's inbound delivery mode, listing and
// flushing its inbound queue.
#include "broker/delivery/inbound_queues.hpp"
#include "broker/requests/request_kinds.hpp"
#include "broker/loop_state/loop_state.hpp"
#include "common/log.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::requests {

namespace {

using runtime::InboundDeliveryMode;
using runtime::NoSuchWorker;

Task emit_event(BrokerLoopState& state, nlohmann::json payload) {
  auto sending = runtime::emit_event_frame(state.api_events, std::move(payload));
  (void)co_await std::move(sending);  // a lost event never changes the reply
}

// Each message in order, each waited for; outcomes are logged there.
Task inject_all(BrokerLoopState& state, const std::string& worker,
                std::vector<QueuedInboundMessage> messages) {
  // The vector belongs to this coroutine, so its messages outlive the waits; an empty one makes
  // this return without doing anything.
  for (auto& message : messages) {
    auto flushing =
        flush_pending_deliveries(state, worker, std::move(message), state.delivery_retry_interval);
    co_await std::move(flushing);
  }
}

// The reason tells listeners which path drained the queue, a mode change or an explicit flush.
nlohmann::json drained_event(const std::string& name, std::size_t count, std::string_view reason) {
  return {{"kind", "agent_pending_drained"}, {"name", name}, {"count", count}, {"reason", reason}};
}

}  // namespace

Task carry_out(api::GetDeliveryMode& request, BrokerLoopState& state) {
  if (!worker::worker_exists(state.workers, request.name)) {
    (void)request.reply.send(NoSuchWorker{request.name});
    co_return;
  }
  // Looked up with find so that reading leaves no entry behind; a worker without a queue entry
  // reports AutoInject.
  auto it = state.inbound_queues.find(request.name);
  (void)request.reply.send(it == state.inbound_queues.end() ? InboundDeliveryMode::AutoInject
                                                            : it->second.mode);
}

Task carry_out(api::SetDeliveryMode& request, BrokerLoopState& state) {
  if (!worker::worker_exists(state.workers, request.name)) {
    (void)request.reply.send(NoSuchWorker{request.name});
    co_return;
  }
  // Creates the entry on first use. The reference is used only up to the drain, before the first
  // co_await, since the map could change while this coroutine is suspended.
  auto& queue = state.inbound_queues[request.name];
  const auto previous = queue.mode;
  queue.mode = request.mode;
  std::vector<QueuedInboundMessage> drained;
  // Only the step from ManualFlush to AutoInject empties the queue. Other changes, and setting the
  // same mode again, leave queued messages in place and go on with a count of 0.
  if (request.mode == InboundDeliveryMode::AutoInject && previous == InboundDeliveryMode::ManualFlush) {
    drained = drain_inbound_queue(queue);
    if (!drained.empty())
      log::info(kApiTarget, "draining pending queue on manual_flush \u2192 auto_inject transition",
                {log::field("target", kBrokerField), log::field("worker", request.name),
                 log::field("drained", drained.size())});
  }
  // Read before the move, as log, event and reply need it later: three held messages give 3 in
  // each.
  const std::size_t count = drained.size();
  auto injecting = inject_all(state, request.name, std::move(drained));
  co_await std::move(injecting);
  log::info(kApiTarget, "inbound delivery mode updated",
            {log::field("target", kBrokerField), log::field("worker", request.name),
             log::field("previous_mode", inbound_delivery_mode_text(previous)),
             log::field("mode", inbound_delivery_mode_text(request.mode)), log::field("flushed", count)});
  // Repeating the current mode is still logged and answered, but sends no change event.
  if (request.mode != previous) {
    nlohmann::json changed = {{"kind", "agent_inbound_delivery_mode_changed"},
                              {"name", request.name},
                              {"previous_mode", inbound_delivery_mode_text(previous)},
                              {"mode", inbound_delivery_mode_text(request.mode)}};
    auto emitting = emit_event(state, std::move(changed));
    co_await std::move(emitting);
  }
  // Follows the change event, so listeners get the new mode before the drain it caused. The reply
  // comes last, after the injections and the events were waited for.
  if (count > 0) {
    auto emitting = emit_event(state, drained_event(request.name, count, "delivery_mode_transition"));
    co_await std::move(emitting);
  }
  (void)request.reply.send(runtime::SetDeliveryModeOutcome{count, request.mode});
}

Task carry_out(api::PendingDeliveries& request, BrokerLoopState& state) {
  if (!worker::worker_exists(state.workers, request.name)) {
    (void)request.reply.send(NoSuchWorker{request.name});
    co_return;
  }
  auto it = state.inbound_queues.find(request.name);
  std::vector<QueuedInboundMessage> copies;
  // Copies leave the queue as it is; a worker without one gets an empty list.
  if (it != state.inbound_queues.end()) copies = copy_inbound_queue(it->second);
  (void)request.reply.send(std::move(copies));
}

// Drains whatever the mode is and leaves the mode alone. The reply counts the messages taken out
// of the queue, not those known to have reached the worker, since inject_all returns no outcomes.
Task carry_out(api::Flush& request, BrokerLoopState& state) {
  if (!worker::worker_exists(state.workers, request.name)) {
    (void)request.reply.send(NoSuchWorker{request.name});
    co_return;
  }
  std::vector<QueuedInboundMessage> drained;
  if (auto it = state.inbound_queues.find(request.name); it != state.inbound_queues.end())
    drained = drain_inbound_queue(it->second);
  const std::size_t count = drained.size();
  // An empty queue gets the reply 0 with no log line and no event.
  if (count > 0) {
    log::info(kApiTarget, "flushing pending queue on explicit /flush",
              {log::field("target", kBrokerField), log::field("worker", request.name),
               log::field("drained", count)});
    auto injecting = inject_all(state, request.name, std::move(drained));
    co_await std::move(injecting);
    auto emitting = emit_event(state, drained_event(request.name, count, "explicit_flush"));
    co_await std::move(emitting);
  }
  (void)request.reply.send(static_cast<std::uint64_t>(count));
}

}  // namespace atb::requests
