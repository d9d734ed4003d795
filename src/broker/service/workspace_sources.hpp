#pragma once
// Turning the environment into workspaces and keys: the multi-workspace
// configuration, the name of a fresh workspace, and the choice of the
// default workspace. Keys and URLs: vossmere/client/options.hpp
// (`parse_workspace_key`, `http_to_ws_url`).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/types/workspace.hpp"
#include "common/error.hpp"

namespace atb::service {

struct WorkspaceEnvConfig {
  std::vector<types::WorkspaceSource> memberships;  // never empty
  std::optional<std::string> default_workspace_id;  // trimmed, never blank
};

// Reads TRELLAN_WORKSPACES_JSON (and TRELLAN_DEFAULT_WORKSPACE); absent when
// the variable is unset, not UTF-8 or blank.
Result<std::optional<WorkspaceEnvConfig>> workspaces_from_env();
// The same rule over given texts (the variables' values, when set).
Result<std::optional<WorkspaceEnvConfig>> workspaces_from_values(
    std::optional<std::string> workspaces_json, std::optional<std::string> default_workspace);

// "trellan-" and the first 8 hex digits of SHA-256 of "{user}:{cwd}".
std::string default_workspace_name();
std::string default_workspace_name_for(std::string_view user, std::string_view folder);

// Equal after mapping only A-Z to lower case.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

std::optional<std::string> resolve_default_workspace_id(
    const std::optional<std::string>& requested, const std::vector<types::WorkspaceMembership>& memberships);
const types::WorkspaceMembership* find_default_membership(
    const std::vector<types::WorkspaceMembership>& memberships, const std::optional<std::string>& default_id);

}  // namespace atb::service
