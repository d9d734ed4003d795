/*
 * Numbers queued records from one shared counter and lists a table's ids by those numbers. Sorting
 * works on number and pointer pairs, so the ids are copied just once, into the result.
 */
#include "broker/loop_state/pending_order.hpp"

#include <algorithm>
#include <atomic>

namespace atb::runtime {

std::uint64_t next_queue_place() {
  // Process-wide, so records made by any owner of a table still compare.
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

std::vector<std::string> ids_in_queue_order(const PendingDeliveries& pending) {
  std::vector<std::pair<std::uint64_t, const std::string*>> places;
  places.reserve(pending.size());
  for (const auto& [id, record] : pending) places.emplace_back(record.queue_place, &id);
  std::sort(places.begin(), places.end(), [](const auto& a, const auto& b) {
    // Records with equal places fall back to id order, which keeps the result deterministic.
    return a.first != b.first ? a.first < b.first : *a.second < *b.second;
  });
  std::vector<std::string> out;
  out.reserve(places.size());
  for (const auto& [place, id] : places) out.push_back(*id);
  return out;
}

}  // namespace atb::runtime
