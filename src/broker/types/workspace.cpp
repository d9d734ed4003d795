/*
 * Builds a membership record from a registration, preferring the registration's workspace id, then
 * the known one, then a fixed placeholder, and stamps it with the current time.
 */
#include "broker/types/workspace.hpp"

namespace atb::types {

WorkspaceMembership build_workspace_membership(std::string workspace_key,
                                               std::optional<std::string> known_workspace_id,
                                               AgentRegistration registration) {
  WorkspaceMembership m;
  if (registration.workspace_id)
    m.workspace_id = std::move(*registration.workspace_id);
  else if (known_workspace_id)
    m.workspace_id = std::move(*known_workspace_id);
  else
    m.workspace_id = "ws_unknown";
  m.agent_id = std::move(registration.agent_id);
  m.api_key = std::move(workspace_key);
  // Copied, not moved, because the same token is moved into agent_token below; swapping the two
  // would copy a moved-from string.
  m.registration_token = registration.agent_token;
  m.agent_name = std::move(registration.agent_name);
  m.agent_token = std::move(registration.agent_token);
  m.updated_at = utc_now();
  return m;
}

}  // namespace atb::types
