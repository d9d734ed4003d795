/*
 * Converts envelopes to and from JSON text; json_record in the header decides the keys for both
 * directions.
 */
#include "broker/protocol/envelope.hpp"

namespace atb::protocol {

std::string encode_frame(const ProtocolEnvelope& frame) {
  return json::to_json_text_compact(frame);
}

json::JsonResult<ProtocolEnvelope> decode_frame(std::string_view line) {
  return json::record_from_json_bytes<ProtocolEnvelope>(line);
}

}  // namespace atb::protocol
