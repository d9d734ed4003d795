/*
 * Puts messages in a worker's inbound queue and turns single messages into pending deliveries with
 * a time limit. Enqueueing stamps and appends the message, then either leaves the queue waiting or
 * empties it into the result, depending on the queue's mode. The flush and inject functions send
 * nothing that is still in a queue: they take one message, build a `NewDelivery` and pass it
 * through `inject_and_wait` to `deliver_new`, which records it in the loop state's
 * `pending_deliveries` and makes the first attempt. From then on the retry pass owns that record,
 * whatever the caller was told.
 */
#include "broker/delivery/inbound_queues.hpp"

#include <algorithm>

#include "broker/loop_state/loop_state.hpp"
#include "broker/loop_state/runtime_utils.hpp"
#include "common/log.hpp"
#include "common/unicode.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::requests {

namespace {

constexpr std::string_view kTarget = "trellan_broker::runtime::delivery";
constexpr std::string_view kBrokerField = "agent_trellan::broker";

}  // namespace

std::vector<QueuedInboundMessage> drain_inbound_queue(runtime::InboundQueue& queue) {
  std::vector<QueuedInboundMessage> out(std::make_move_iterator(queue.messages.begin()),
                                        std::make_move_iterator(queue.messages.end()));
  // The moved-from entries still count in the queue until cleared; its mode is left as it was.
  queue.messages.clear();
  return out;
}

std::vector<QueuedInboundMessage> copy_inbound_queue(const runtime::InboundQueue& queue) {
  return {queue.messages.begin(), queue.messages.end()};
}

PopOutcome pop_oldest_when_full(runtime::InboundQueue& queue, QueuedInboundMessage message) {
  PopOutcome out;
  // Room is made before the push, so a queue within the limit never exceeds it: with 256 waiting,
  // the front leaves and the length is 256 again; with 255, nothing is dropped.
  if (queue.messages.size() >= runtime::kInboundQueueLimit) {
    out.dropped_from = std::move(queue.messages.front().from);
    queue.messages.pop_front();
  }
  queue.messages.push_back(std::move(message));
  out.queue_len = queue.messages.size();
  return out;
}

InboundEnqueueResult enqueue_inbound_delivery(runtime::InboundQueues& queues,
                                              const worker::WorkerRegistry& registry, std::string_view worker,
                                              QueuedInboundMessage message) {
  // Checked before the subscript below, which would otherwise create a queue for a name with no
  // worker.
  if (!worker::worker_exists(registry, worker)) return enqueue::NoSuchWorker{};
  auto& queue = queues[std::string(worker)];
  const auto mode = queue.mode;
  // Copied because the message is moved into the queue before the log lines need its sender.
  const std::string from = message.from;
  message.queued_at_ms = runtime::now_unix_ms();
  auto popped = pop_oldest_when_full(queue, std::move(message));
  const auto mode_text = inbound_delivery_mode_text(mode);
  if (popped.dropped_from)
    log::warn(
        kTarget, "pending queue full \u2014 evicting oldest message",
        {log::field("target", kBrokerField), log::field("worker", worker), log::field("from", from),
         log::field("dropped_from", *popped.dropped_from), log::field("mode", mode_text),
         log::field("queue_len", popped.queue_len), log::field("max_pending", runtime::kInboundQueueLimit)});
  else
    log::debug(kTarget, "queued inbound trellan message",
               {log::field("target", kBrokerField), log::field("worker", worker), log::field("from", from),
                log::field("mode", mode_text), log::field("queue_len", popped.queue_len)});
  if (mode == runtime::InboundDeliveryMode::ManualFlush) return enqueue::Queued{};
  // Earlier messages held under manual flush go out too: three waiting plus this one give four,
  // oldest first. They have left the queue, so the caller must deliver them.
  auto drained = drain_inbound_queue(queue);
  log::debug(kTarget, "draining inbound queue immediately (auto_inject delivery mode)",
             {log::field("target", kBrokerField), log::field("worker", worker),
              log::field("drained", drained.size())});
  return enqueue::Drained{std::move(drained)};
}

boost::asio::awaitable<HandOver> inject_and_wait(runtime::BrokerLoopState& state, NewDelivery parts,
                                                 std::optional<std::chrono::milliseconds> deadline) {
  auto delivering = deliver_new(state, std::move(parts), deadline);
  co_return co_await std::move(delivering);
}

std::string flush_timeout_text(std::chrono::milliseconds duration) {
  return "pending trellan delivery timed out after " + std::to_string(duration.count()) + "ms";
}

boost::asio::awaitable<HandOver> flush_pending_with_timeout(runtime::BrokerLoopState& state,
                                                            std::string worker, QueuedInboundMessage message,
                                                            std::chrono::milliseconds duration,
                                                            std::optional<std::chrono::milliseconds> outer) {
  // A message without an id gets a new one on each call, so flushing it twice yields two unrelated
  // event ids.
  std::string event_id = message.event_id ? *message.event_id : new_prefixed_id("flush_");
  NewDelivery parts{std::move(worker),
                    std::move(event_id),
                    std::move(message.from),
                    std::move(message.target),
                    std::move(message.body),
                    std::move(message.thread_id),
                    std::move(message.workspace_id),
                    std::move(message.workspace_alias),
                    message.priority,
                    message.mode};
  // The shorter limit ends the wait; at a tie it is this one's own.
  const bool outer_first = outer && *outer < duration;
  // With a `duration` of 5000 ms, an `outer` of 2000 passes 2000 on; an `outer` of 5000, or none,
  // passes 5000.
  auto delivering = inject_and_wait(state, std::move(parts), outer_first ? *outer : duration);
  auto delivered = co_await std::move(delivering);
  // Only this function's own limit becomes the worded error, with the second field false where
  // `deliver_new` sets it true. The pending record stays in the table and may still be delivered
  // by a later tick, so sending the message again could deliver it twice.
  if (delivered.timed_out && !outer_first)
    co_return HandOver{Error(flush_timeout_text(duration)), false, nullptr, true};
  co_return delivered;
}

boost::asio::awaitable<void> flush_pending_deliveries(runtime::BrokerLoopState& state, std::string worker,
                                                      QueuedInboundMessage message,
                                                      std::chrono::milliseconds duration) {
  std::string from = message.from;
  // Stays empty in the log for a message without an id; the generated one is not passed back.
  std::string event_id = message.event_id.value_or("");
  auto flushing = flush_pending_with_timeout(state, worker, std::move(message), duration);
  auto flushed = co_await std::move(flushing);
  // A frame still on its way, or a failed write left for retry, counts as success here and is not
  // logged.
  if (!flushed.result.ok())
    log::warn(kTarget, "failed to inject pending trellan message during flush",
              {log::field("target", kBrokerField), log::field("worker", worker), log::field("from", from),
               log::field("event_id", event_id), log::field("error", flushed.result.error().to_string())});
}

boost::asio::awaitable<HandOver> inject_pending_delivery(runtime::BrokerLoopState& state, std::string worker,
                                                         const service::InboundTrellanEvent& message,
                                                         std::optional<std::chrono::milliseconds> deadline) {
  // The fields are copied out of `message` only once this coroutine is awaited, so the caller must
  // keep the event alive until then.
  NewDelivery parts{std::move(worker),    message.event_id,
                    message.from,         message.target,
                    message.text,         message.thread_id,
                    message.workspace_id, message.workspace_alias,
                    message.priority,     protocol::MessageInjectionMode::Wait};
  auto delivering = inject_and_wait(state, std::move(parts), deadline);
  co_return co_await std::move(delivering);
}

}  // namespace atb::requests
