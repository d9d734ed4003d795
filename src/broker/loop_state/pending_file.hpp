#pragma once
// The pending-deliveries file of the runtime folder.

#include <filesystem>
#include <string>
#include <string_view>

#include "broker/loop_state/pending_delivery.hpp"
#include "common/error.hpp"

namespace atb::runtime {

// Never fails: a missing or unreadable file is an empty map; an unparsable
// one is moved aside (with a warning) and also gives an empty map.
PendingDeliveries load_pending_deliveries(const std::filesystem::path& path);
Result<void> save_pending_deliveries(const std::filesystem::path& path, const PendingDeliveries& pending);

// The two halves of a save, for a writer that serialises on the loop and
// writes on its own thread: the file's text of `pending` into `buffer` (its
// room reused), and that text written through a temporary file.
void pending_file_text(const PendingDeliveries& pending, std::string& buffer);
Result<void> write_pending_file(const std::filesystem::path& path, std::string_view text);

}  // namespace atb::runtime
