#pragma once
// The JSON objects by which the local API lists a worker's inbound queue.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "broker/protocol/trellan_delivery.hpp"
#include "broker/types/record_io.hpp"

namespace atb::types {

// One message waiting in a worker's inbound queue.
struct InboundQueueEntry {
  std::string from;
  std::string body;
  std::string target;
  std::optional<std::string> thread_id;
  std::optional<std::string> workspace_id;
  std::optional<std::string> workspace_alias;
  std::optional<std::string> event_id;
  uint64_t queued_at_ms = 0;
  protocol::MessageInjectionMode mode = protocol::MessageInjectionMode::Wait;
  uint8_t priority = 0;
};

// One object per entry, in order; absent optional values leave their key out.
std::vector<JsonValue> build_api_json_value(const std::vector<InboundQueueEntry>& entries);
std::vector<JsonValue> collect_pending_deliveries(const std::vector<InboundQueueEntry>& queue);

}  // namespace atb::types
