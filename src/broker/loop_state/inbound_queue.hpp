#pragma once
// A worker's held inbound messages (manual_flush mode) and its mode.

#include <deque>
#include <map>
#include <string>

#include "broker/loop_messages/listen_api_request.hpp"
#include "broker/types/inbound_queue_json.hpp"

namespace atb::runtime {

inline constexpr std::size_t kInboundQueueLimit = 256;

struct InboundQueue {
  std::deque<types::InboundQueueEntry> messages;  // oldest first
  InboundDeliveryMode mode = InboundDeliveryMode::AutoInject;
};

using InboundQueues = std::map<std::string, InboundQueue>;

}  // namespace atb::runtime
