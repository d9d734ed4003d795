#pragma once
// Completing a pending delivery from a worker's lifecycle frame, unless the
// frame names another event of the same delivery id.

#include <optional>
#include <string_view>

#include "broker/loop_state/pending_delivery.hpp"

namespace atb::runtime {

// Removes and returns the pending delivery, except when `event_id` is given,
// not empty and differs from the delivery's (then it warns and keeps it, no
// longer counted as held by its worker).
std::optional<PendingDelivery> check_delivery_event_id(PendingDeliveries& pending,
                                                       std::string_view delivery_id,
                                                       std::optional<std::string_view> event_id,
                                                       std::string_view worker, std::string_view kind);

}  // namespace atb::runtime
