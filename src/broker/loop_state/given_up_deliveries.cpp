/*
 * Keeps given-up deliveries by id so that one can be claimed later, with by_id_ holding them and
 * order_ deciding which goes first when room runs out.
 */
#include "broker/loop_state/given_up_deliveries.hpp"

#include <utility>

namespace atb::runtime {

void GivenUpDeliveries::remember(GivenUpDelivery delivery) {
  // Copied first, because the delivery is moved into the map below.
  std::string id = delivery.delivery_id;
  if (id.empty()) return;
  // A repeated id replaces the stored delivery without a second place in the order.
  if (by_id_.insert_or_assign(id, std::move(delivery)).second) order_.push_back(std::move(id));
  // An id taken meanwhile keeps its place until it is pushed out.
  while (order_.size() > kCapacity) {
    if (auto it = by_id_.find(order_.front()); it != by_id_.end()) by_id_.erase(it);
    order_.pop_front();
  }
}

std::optional<GivenUpDelivery> GivenUpDeliveries::take(std::string_view delivery_id, std::string_view event_id,
                                                       std::string_view worker) {
  auto it = by_id_.find(delivery_id);
  if (it == by_id_.end() || it->second.worker_name != worker) return std::nullopt;
  // An empty event id matches any event; a mismatch leaves the entry stored.
  if (!event_id.empty() && event_id != it->second.event_id) return std::nullopt;
  GivenUpDelivery out = std::move(it->second);
  by_id_.erase(it);
  return out;
}

void GivenUpDeliveries::forget(std::string_view delivery_id) {
  if (auto it = by_id_.find(delivery_id); it != by_id_.end()) by_id_.erase(it);
}

}  // namespace atb::runtime
