#pragma once
// A delivery handed to a worker and not yet acknowledged, and the broker's
// table of them by delivery id.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "broker/protocol/trellan_delivery.hpp"

namespace atb::runtime {

struct PendingDelivery {
  std::string worker_name;
  // Fixed once the record is in the table: a new message is a new delivery
  // id. The pending file's writer shares each message on that ground.
  protocol::TrellanDelivery delivery;
  std::uint32_t attempts = 0;
  std::chrono::steady_clock::time_point next_retry_at{};
  std::uint64_t queued_at_ms = 0;  // Unix milliseconds
  std::optional<std::string> last_error;
  // The start instant of the worker that reported the delivery queued (or
  // injected): that worker holds it, so it is not written to it again.
  std::optional<std::chrono::steady_clock::time_point> held_by;
};

using PendingDeliveries = std::map<std::string, PendingDelivery>;

}  // namespace atb::runtime
