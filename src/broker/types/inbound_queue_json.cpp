#include "broker/types/inbound_queue_json.hpp"

namespace atb::types {

std::vector<JsonValue> build_api_json_value(const std::vector<InboundQueueEntry>& entries) {
  std::vector<JsonValue> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    JsonValue v = JsonValue::object();
    v["from"] = e.from;
    v["body"] = e.body;
    v["target"] = e.target;
    v["priority"] = e.priority;
    v["mode"] = e.mode == protocol::MessageInjectionMode::Steer ? "steer" : "wait";
    v["queued_at_ms"] = e.queued_at_ms;
    if (e.thread_id) v["thread_id"] = *e.thread_id;
    if (e.workspace_id) v["workspace_id"] = *e.workspace_id;
    if (e.workspace_alias) v["workspace_alias"] = *e.workspace_alias;
    if (e.event_id) v["event_id"] = *e.event_id;
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<JsonValue> collect_pending_deliveries(const std::vector<InboundQueueEntry>& queue) {
  return build_api_json_value(queue);
}

}  // namespace atb::types
