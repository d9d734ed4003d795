#pragma once
// The names of a worker's inbound delivery modes, as requests and answers spell them.

#include <optional>
#include <string_view>

#include "broker/loop_messages/listen_api_request.hpp"

namespace atb::runtime {

// Trimmed, ASCII case ignored; none for anything else.
std::optional<InboundDeliveryMode> parse_inbound_delivery_mode(std::string_view text);
std::string_view inbound_delivery_mode_text(InboundDeliveryMode mode);

}  // namespace atb::runtime
