/*
 * Matches a worker's lifecycle frame to its pending delivery and, on a match, takes the entry out
 * and hands it to the caller.
 */
#include "broker/runtime/check_delivery_event_id.hpp"

#include "common/log.hpp"

namespace atb::runtime {

std::optional<PendingDelivery> check_delivery_event_id(PendingDeliveries& pending,
                                                       std::string_view delivery_id,
                                                       std::optional<std::string_view> event_id,
                                                       std::string_view worker, std::string_view kind) {
  auto it = pending.find(std::string(delivery_id));
  // An unknown id and a mismatched event both give an empty result; only the mismatch is logged
  // and changes the entry.
  if (it == pending.end()) return std::nullopt;
  // An absent or empty event id counts as a match, so such a frame completes the delivery by its
  // delivery id alone.
  if (event_id && !event_id->empty() && *event_id != it->second.delivery.event_id) {
    log::warn("trellan_broker::runtime::delivery",
              "ignoring stale delivery lifecycle event due to event_id mismatch",
              {log::field("target", "agent_trellan::broker"), log::field("worker", worker),
               log::field("signal", kind), log::field("delivery_id", delivery_id),
               log::field("expected_event_id", it->second.delivery.event_id),
               log::field("received_event_id", *event_id)});
    // Whatever the worker holds under this id is not this delivery: it is
    // retried as one the worker has not taken.
    it->second.held_by.reset();
    return std::nullopt;
  }
  // Moved out first, because `erase` destroys the entry and leaves `it` invalid.
  PendingDelivery out = std::move(it->second);
  pending.erase(it);
  return out;
}

}  // namespace atb::runtime
