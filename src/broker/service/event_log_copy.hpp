#pragma once
// The copy of a stream event that goes into log lines: every member whose
// name marks a credential carries "REDACTED" instead of its value, at any
// depth. Spawn requests bring new agents' tokens, which must not reach the
// log files.

#include <string_view>

#include <nlohmann/json.hpp>

namespace atb::service {

// Query-style secret names, "trellan_key", and names ending in "_token" or
// "_key", ASCII case ignored.
bool is_credential_member_name(std::string_view name);

nlohmann::json redacted_event_copy(const nlohmann::json& event);

}  // namespace atb::service
