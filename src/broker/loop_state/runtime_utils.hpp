#pragma once
// Small shared helpers of the runtime: name tests, the Unix-millisecond
// clock, taking a worker's pending deliveries, the headless provider text.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "broker/protocol/value_enums.hpp"
#include "broker/loop_state/pending_delivery.hpp"

namespace atb::runtime {

bool is_human_name(std::string_view name, std::optional<bool> explicit_answer);
bool contains_ignore_ascii_case(std::span<const std::string> list, std::string_view text);
// Whole milliseconds since the Unix epoch; 0 before it.
std::uint64_t now_unix_ms();
// Removes and returns every entry of `worker`, oldest queued first.
std::vector<PendingDelivery> collect_map_entries_matching(PendingDeliveries& pending,
                                                          std::string_view worker);
std::optional<protocol::HeadlessProvider> parse_headless_provider(std::string_view text);

}  // namespace atb::runtime
