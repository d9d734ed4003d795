#pragma once
// A delivery handed to a worker and not yet acknowledged, and the broker's
// table of them by delivery id.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "broker/protocol/trellan_delivery.hpp"

namespace atb::runtime {

// The frame of an attempt that the worker's input has not taken yet
// (delivery/pending_deliveries.hpp).
struct WriteInFlight;

struct PendingDelivery {
  std::string worker_name;
  // Fixed once the record is in the table: a new message is a new delivery
  // id. The pending file's writer shares each message on that ground.
  protocol::TrellanDelivery delivery;
  // The same message as one immutable copy, made once with the record: a
  // large frame and the pending file are made from it off the loop.
  std::shared_ptr<const protocol::TrellanDelivery> shared;
  std::uint32_t attempts = 0;
  std::chrono::steady_clock::time_point next_retry_at{};
  std::uint64_t queued_at_ms = 0;  // Unix milliseconds
  // Where it stands in the queue (runtime/pending_order.hpp); 0 sorts first.
  std::uint64_t queue_place = 0;
  std::optional<std::string> last_error;
  // The start instant of the worker that reported the delivery queued (or
  // injected): that worker holds it, so it is not written to it again.
  std::optional<std::chrono::steady_clock::time_point> held_by;
  // The last attempt while its frame is on its way: the loop never waits
  // for it; the retry pass settles the record from it at a later tick.
  std::shared_ptr<WriteInFlight> in_flight;
};

using PendingDeliveries = std::map<std::string, PendingDelivery>;

}  // namespace atb::runtime
