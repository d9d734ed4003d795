#pragma once
// Pending deliveries and the file that keeps them between runs.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "broker/protocol/trellan_delivery.hpp"
#include "broker/types/record_io.hpp"

namespace atb::types {

using protocol::MessageInjectionMode;
using protocol::TrellanDelivery;

struct PersistedPendingDelivery {
  std::string worker_name;
  TrellanDelivery delivery;
  uint32_t attempts = 0;
  uint64_t queued_at_ms = 0;  // 0: unknown
  std::optional<std::string> last_error;
  bool operator==(const PersistedPendingDelivery&) const = default;
};

bool read_message_injection_mode(In& in, MessageInjectionMode& out);
bool read_trellan_delivery(In& in, TrellanDelivery& out);
// The bytes of a pending-deliveries file: a JSON array of entries.
ReadResult<std::vector<PersistedPendingDelivery>> pending_deliveries_from_slice(std::string_view bytes);
// All ten keys in declaration order, absent ones as null.
OrderedJson trellan_delivery_text(const TrellanDelivery& delivery);
std::string pending_deliveries_to_text(const std::vector<PersistedPendingDelivery>& list);

}  // namespace atb::types
