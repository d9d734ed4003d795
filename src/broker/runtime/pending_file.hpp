#pragma once
// The pending-deliveries file of the runtime folder.

#include <filesystem>

#include "broker/runtime/pending_delivery.hpp"
#include "common/error.hpp"

namespace atb::runtime {

// Never fails: a missing or unreadable file is an empty map; an unparsable
// one is moved aside (with a warning) and also gives an empty map.
PendingDeliveries load_pending_deliveries(const std::filesystem::path& path);
Result<void> save_pending_deliveries(const std::filesystem::path& path, const PendingDeliveries& pending);

}  // namespace atb::runtime
