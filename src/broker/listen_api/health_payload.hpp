#pragma once
// The object served at /health, by the start-up API and the full API alike.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "broker/protocol/summaries.hpp"

namespace atb::listen_api {

inline constexpr const char* kServiceName = "agent-trellan-listen";

// Reads AGENT_TRELLAN_STARTUP_ERROR_CODE at every call.
nlohmann::json health_payload(std::optional<std::string> default_workspace_id,
                              std::vector<protocol::MembershipSummary> memberships);

}  // namespace atb::listen_api
