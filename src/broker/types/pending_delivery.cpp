#include "broker/types/pending_delivery.hpp"

namespace atb::types {

json::JsonResult<std::vector<PersistedPendingDelivery>> pending_deliveries_from_slice(
    std::string_view bytes) {
  return json::record_from_json_bytes<std::vector<PersistedPendingDelivery>>(bytes);
}

std::string pending_deliveries_to_text(const std::vector<PersistedPendingDelivery>& list) {
  return json::to_json_text_pretty(list);
}

}  // namespace atb::types
