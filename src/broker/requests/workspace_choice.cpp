/*
 * Picks one attached workspace from the most specific hint available. A hint that is given but
 * matches nothing ends in a refusal and never falls through to a weaker one. The pointer returned
 * refers into the caller's `memberships`, so it holds only while that vector is alive and
 * unchanged.
 */
#include "broker/requests/workspace_choice.hpp"

#include "broker/util/main_helpers.hpp"

namespace atb::requests {

std::variant<const service::WorkspaceHandle*, std::string> choose_workspace(
    const std::vector<service::WorkspaceHandle>& memberships, const std::optional<std::string>& workspace_id,
    const std::optional<std::string>& workspace_alias,
    const std::optional<std::string>& default_workspace_id) {
  auto by_id = [&](const std::string& id) -> const service::WorkspaceHandle* {
    for (const auto& m : memberships)
      if (m.workspace_id == id) return &m;
    return nullptr;
  };
  if (workspace_id) {
    if (auto* m = by_id(*workspace_id)) return m;
    return "workspace_not_found:workspace '" + *workspace_id + "' is not attached";
  }
  if (workspace_alias) {
    // The first match in attachment order wins if two aliases differ only in case; workspaces
    // without an alias are passed over.
    for (const auto& m : memberships)
      if (m.workspace_alias && names_equal_ignore_case(*m.workspace_alias, *workspace_alias)) return &m;
    return "workspace_not_found:workspace alias '" + *workspace_alias + "' is not attached";
  }
  // Comes before the default, so with a single workspace a default id that names another one is
  // not consulted.
  if (memberships.size() == 1) return &memberships.front();
  if (default_workspace_id) {
    if (auto* m = by_id(*default_workspace_id)) return m;
    return "workspace_not_found: default workspace '" + *default_workspace_id + "' not found";
  }
  return std::string(
      "ambiguous_workspace:workspaceId or workspaceAlias is required when multiple workspaces are attached");
}

}  // namespace atb::requests
