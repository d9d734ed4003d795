#pragma once
// Each worker's inbound queue and mode: messages for a worker wait here in
// manual_flush mode (at most 256, the oldest dropped first) and are handed
// over at once in auto_inject mode; and the hand-over of one queued or
// service message under a time-out.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "broker/delivery/pending_deliveries.hpp"
#include "broker/loop_messages/delivery_mode.hpp"
#include "broker/loop_state/inbound_queue.hpp"
#include "broker/service/event_mapping.hpp"
#include "broker/worker/worker_registry.hpp"
#include "common/error.hpp"

namespace atb::requests {

using QueuedInboundMessage = types::InboundQueueEntry;

using runtime::inbound_delivery_mode_text;
using runtime::parse_inbound_delivery_mode;

std::vector<QueuedInboundMessage> drain_inbound_queue(runtime::InboundQueue& queue);
std::vector<QueuedInboundMessage> copy_inbound_queue(const runtime::InboundQueue& queue);

struct PopOutcome {
  std::optional<std::string> dropped_from;
  std::size_t queue_len = 0;
};
PopOutcome pop_oldest_when_full(runtime::InboundQueue& queue, QueuedInboundMessage message);

namespace enqueue {
struct NoSuchWorker {};
struct Queued {};
struct Drained {
  std::vector<QueuedInboundMessage> messages;  // oldest first, the new one last
};
}  // namespace enqueue
using InboundEnqueueResult = std::variant<enqueue::NoSuchWorker, enqueue::Queued, enqueue::Drained>;

// The message's `queued_at_ms` is stamped here.
InboundEnqueueResult enqueue_inbound_delivery(runtime::InboundQueues& queues,
                                              const worker::WorkerRegistry& registry, std::string_view worker,
                                              QueuedInboundMessage message);

// One new pending delivery and its first attempt; success once the frame is
// written or left for retry, "recipient gone" for a worker not registered,
// `timed_out` when the worker's input is stalled. A frame that waits for
// the worker to read is handed back `on_its_way` with `deadline` as its
// limit: the loop never waits for it.
boost::asio::awaitable<HandOver> inject_and_wait(
    runtime::BrokerLoopState& state, NewDelivery parts,
    std::optional<std::chrono::milliseconds> deadline = std::nullopt);

// Delivers one queued message within `duration` (or the caller's shorter
// `outer` deadline); a stalled input gives the error "pending trellan
// delivery timed out after {}ms", or `timed_out` when `outer` is the shorter.
boost::asio::awaitable<HandOver> flush_pending_with_timeout(
    runtime::BrokerLoopState& state, std::string worker, QueuedInboundMessage message,
    std::chrono::milliseconds duration, std::optional<std::chrono::milliseconds> outer = std::nullopt);
// "pending trellan delivery timed out after {}ms": a queued message's own limit passed.
std::string flush_timeout_text(std::chrono::milliseconds duration);
// The same; a failure is logged and dropped.
boost::asio::awaitable<void> flush_pending_deliveries(runtime::BrokerLoopState& state, std::string worker,
                                                      QueuedInboundMessage message,
                                                      std::chrono::milliseconds duration);
// A service message straight to the worker, injected with "wait", within
// the caller's `deadline`.
boost::asio::awaitable<HandOver> inject_pending_delivery(
    runtime::BrokerLoopState& state, std::string worker, const service::InboundTrellanEvent& message,
    std::optional<std::chrono::milliseconds> deadline = std::nullopt);

}  // namespace atb::requests
