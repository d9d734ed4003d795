#pragma once
// The order waiting messages were queued in. Delivery ids are random (or
// any text a saved file holds), so the table's own order says nothing of
// it; each record carries its place instead, and the pending file is
// written and read back in that order.

#include <cstdint>
#include <string>
#include <vector>

#include "broker/loop_state/pending_delivery.hpp"

namespace atb::runtime {

// The place of a record queued (or read back) now: after every earlier one.
std::uint64_t next_queue_place();

// The ids of `pending` (or of the records `keep` selects), oldest queued first.
std::vector<std::string> ids_in_queue_order(const PendingDeliveries& pending);
template <class Keep>
std::vector<std::string> ids_in_queue_order(const PendingDeliveries& pending, Keep keep) {
  std::vector<std::string> out;
  for (const auto& id : ids_in_queue_order(pending))
    if (keep(pending.at(id))) out.push_back(id);
  return out;
}

}  // namespace atb::runtime
