/*
 * Builds the health object from the workspaces passed in and the start-up error code in the
 * environment, which health_text dumps and caches until that code changes.
 */
#include "broker/listen_api/health_payload.hpp"

#include "broker/listen_api/run_id.hpp"
#include "broker/terminal/auto_enter.hpp"
#include "common/platform.hpp"
#include "common/unicode.hpp"

namespace atb::listen_api {

nlohmann::json health_payload(std::optional<std::string> default_workspace_id,
                              std::vector<protocol::MembershipSummary> memberships) {
  auto code = platform::env_var("AGENT_TRELLAN_STARTUP_ERROR_CODE");
  // Another code leaves the status "ok" but still makes vossmereConnected false.
  bool degraded = code && unicode::equals_ignore_ascii_case(unicode::trim(*code), "rate_limit_exceeded");
  // Starts as an array so that no memberships give [] and not null.
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& m : memberships)
    entries.push_back(terminal::serialize_workspace_entry(m.workspace_id, m.workspace_alias, m.is_default));
  // Without a default, memberships A then B give A's id here, while defaultWorkspaceId stays null.
  std::string workspace_id = default_workspace_id   ? *default_workspace_id
                             : !memberships.empty() ? memberships.front().workspace_id
                                                    : std::string("ws_unknown");
  nlohmann::json out = nlohmann::json::object();
  out["agentCount"] = 0;
  out["defaultWorkspaceId"] =
      default_workspace_id ? nlohmann::json(*default_workspace_id) : nlohmann::json(nullptr);
  out["memberships"] = std::move(entries);
  out["memoryMb"] = 0;
  out["pendingDeliveryCount"] = 0;
  out["runId"] = broker_run_id();
  out["service"] = kServiceName;
  out["status"] = degraded ? "degraded" : "ok";
  // Fixed like the counts: health_text reuses its text, so a live figure would go stale there.
  out["uptimeMs"] = 0;
  out["version"] = ATB_VERSION;
  out["vossmereConnected"] = !code.has_value();
  out["workspaceId"] = workspace_id;
  out["wsConnections"] = 0;
  return out;
}

}  // namespace atb::listen_api
