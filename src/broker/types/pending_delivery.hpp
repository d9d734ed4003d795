#pragma once
// Pending deliveries and the file that keeps them between runs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/protocol/trellan_delivery.hpp"
#include "json/json.hpp"

namespace atb::types {

using protocol::MessageInjectionMode;
using protocol::TrellanDelivery;

struct PersistedPendingDelivery {
  std::string worker_name;
  TrellanDelivery delivery;
  std::uint32_t attempts = 0;
  std::uint64_t queued_at_ms = 0;  // 0: unknown
  std::optional<std::string> last_error;
  bool operator==(const PersistedPendingDelivery&) const = default;
};
constexpr auto json_record(const PersistedPendingDelivery*) {
  using json::field;
  using R = PersistedPendingDelivery;
  return json::record<R>("PersistedPendingDelivery", field("worker_name", &R::worker_name),
                         field("delivery", &R::delivery), field("attempts", &R::attempts),
                         field("queued_at_ms", &R::queued_at_ms).defaulted(),
                         field("last_error", &R::last_error).defaulted());
}

// The bytes of a pending-deliveries file: a JSON array of entries.
json::JsonResult<std::vector<PersistedPendingDelivery>> pending_deliveries_from_slice(std::string_view bytes);
std::string pending_deliveries_to_text(const std::vector<PersistedPendingDelivery>& list);

// One entry of the file, borrowed from wherever the broker keeps it, so a save
// copies no message.
struct PendingDeliveryEntryRef {
  const std::string& worker_name;
  const TrellanDelivery& delivery;
  std::uint32_t attempts;
  std::uint64_t queued_at_ms;
  const std::optional<std::string>& last_error;
  // The delivery's text as pending_delivery_value_text gave it, when the
  // caller kept it from an earlier save; otherwise it is written afresh.
  const std::string* delivery_text = nullptr;
};
// The text of an entry's "delivery" value exactly as the file holds it. A
// message that stays pending is saved again at every change of its attempts:
// its text, most of it the escaped body, can be kept rather than remade.
std::string pending_delivery_value_text(const TrellanDelivery& delivery);
// The same bytes as pending_deliveries_to_text, written into `buffer` (emptied
// first, its room reused).
void write_pending_deliveries_text(const std::vector<PendingDeliveryEntryRef>& entries, std::string& buffer);

}  // namespace atb::types
