/*
 * Makes a workspace's clients and finds started handles by linear search, returning pointers into
 * the session's own vector that hold only until it is changed or destroyed.
 */
#include "broker/service/session.hpp"

#include "broker/service/workspace_sources.hpp"

#include "vossmere/client/client.hpp"
#include "vossmere/client/registration.hpp"

namespace atb::service {

WorkspaceServiceClient make_workspace_service_client(std::string base_url, std::string api_key,
                                                     std::string agent_name, std::string default_cli) {
  WorkspaceServiceClient out;
  out.base_url = std::move(base_url);
  out.api_key = std::move(api_key);
  out.agent_name = std::move(agent_name);
  out.default_cli = std::move(default_cli);
  // Reads the members because the parameters have already been moved from.
  auto client = vossmere::new_vossmere_client(out.api_key, out.base_url);
  if (client.ok()) {
    // The copy has to come before the move below, which gives the original to the registration
    // client.
    out.sdk_client = std::make_shared<const vossmere::VossMere>(client.value());
    out.registration =
        std::make_shared<const vossmere::TrellanClient>(std::move(client).value(), out.default_cli);
  }
  return out;
}

const WorkspaceHandle* MultiWorkspaceSession::find_by_alias(std::string_view alias) const {
  // A handle without an alias never matches, and of several equal aliases the first in membership
  // order wins.
  for (const auto& h : handles)
    if (h.workspace_alias && equal_ignoring_ascii_case(*h.workspace_alias, alias)) return &h;
  return nullptr;
}

const WorkspaceHandle* MultiWorkspaceSession::find_by_id(std::string_view workspace_id) const {
  for (const auto& h : handles)
    if (h.workspace_id == workspace_id) return &h;
  return nullptr;
}

const WorkspaceHandle* MultiWorkspaceSession::default_handle() const {
  // A default id that no handle carries isn't an error: the search falls through to the first
  // handle.
  if (default_workspace_id)
    if (const auto* h = find_by_id(*default_workspace_id)) return h;
  return handles.empty() ? nullptr : &handles.front();
}

}  // namespace atb::service
