#pragma once
// The JSON objects by which the local API lists a worker's inbound queue.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "broker/protocol/trellan_delivery.hpp"
#include "json/json.hpp"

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
  std::uint64_t queued_at_ms = 0;
  protocol::MessageInjectionMode mode = protocol::MessageInjectionMode::Wait;
  std::uint8_t priority = 0;
};
// Only ever written, as a value: absent optional values leave their key out.
constexpr auto json_record(const InboundQueueEntry*) {
  using json::field;
  using R = InboundQueueEntry;
  return json::record<R>("InboundQueueEntry", field("from", &R::from), field("body", &R::body),
                         field("target", &R::target), field("thread_id", &R::thread_id).omit_if_absent(),
                         field("workspace_id", &R::workspace_id).omit_if_absent(),
                         field("workspace_alias", &R::workspace_alias).omit_if_absent(),
                         field("event_id", &R::event_id).omit_if_absent(),
                         field("queued_at_ms", &R::queued_at_ms), field("mode", &R::mode),
                         field("priority", &R::priority));
}

// One object per entry, in order.
std::vector<nlohmann::json> build_api_json_value(const std::vector<InboundQueueEntry>& entries);
std::vector<nlohmann::json> collect_pending_deliveries(const std::vector<InboundQueueEntry>& queue);

}  // namespace atb::types
