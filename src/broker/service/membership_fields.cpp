/*
 * Builds one entry per handle, in the same order, usable only while the handles and their strings
 * stay alive and unchanged.
 */
#include "broker/service/membership_fields.hpp"

namespace atb::service {

std::vector<protocol::MembershipFields> membership_fields(const std::vector<WorkspaceHandle>& handles) {
  std::vector<protocol::MembershipFields> out;
  out.reserve(handles.size());
  for (const auto& h : handles) {
    protocol::MembershipFields f;
    f.workspace_id = h.workspace_id;
    f.api_key = h.api_key;
    f.self_name = h.agent_name;
    f.self_agent_id = h.agent_id;
    // The view is taken from the handle's own string; without an alias the field keeps its
    // default.
    if (h.workspace_alias) f.workspace_alias = std::string_view(*h.workspace_alias);
    out.push_back(f);
  }
  return out;
}

}  // namespace atb::service
