/*
 * Turns queue entries into JSON values with json::record_to_json_value; collect_pending_deliveries
 * hands its queue straight to build_api_json_value, so both give the same list.
 */
#include "broker/types/inbound_queue_json.hpp"

namespace atb::types {

std::vector<nlohmann::json> build_api_json_value(const std::vector<InboundQueueEntry>& entries) {
  std::vector<nlohmann::json> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(json::record_to_json_value(e));
  return out;
}

std::vector<nlohmann::json> collect_pending_deliveries(const std::vector<InboundQueueEntry>& queue) {
  return build_api_json_value(queue);
}

}  // namespace atb::types
