#pragma once
// Read-only views the local API serves: conversations grouped from loosely
// shaped message records, and one flat object per pending delivery.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "broker/loop_state/pending_delivery.hpp"

namespace atb::runtime {

struct ThreadSummary {
  std::string thread_id;
  std::string name;
  std::uint64_t unread_count = 0;
  std::optional<std::string> last_message;
  std::optional<std::string> last_message_at;
  std::int64_t newest_ms = 0;  // not written
};

// {"threadId","name","unreadCount","lastMessage"?,"lastMessageAt"?} in that order.
nlohmann::ordered_json thread_summary_json(const ThreadSummary& summary);

bool matches_any_name(std::string_view name, const std::set<std::string>& names);
// Newest first; equal times by thread id.
std::vector<ThreadSummary> summarize_threads(const std::vector<nlohmann::json>& records,
                                             const std::set<std::string>& own_names);
nlohmann::json pending_delivery_json(const PendingDelivery& pending);

}  // namespace atb::runtime
