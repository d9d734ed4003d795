/*
 * Converts the broker's state between JSON bytes and indented text, using the record descriptions
 * in the header.
 */
#include "broker/types/broker_state.hpp"

namespace atb::types {

json::JsonResult<BrokerState> broker_state_from_slice(std::string_view bytes) {
  return json::record_from_json_bytes<BrokerState>(bytes);
}

std::string broker_state_to_text(const BrokerState& state) {
  return json::to_json_text_pretty(state);
}

}  // namespace atb::types
