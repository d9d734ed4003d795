#pragma once
// Which of the broker's workspaces a request acts in.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "broker/service/session.hpp"

namespace atb::requests {

// By id, else by alias (ASCII case ignored), else the only one, else the
// default; otherwise the refusal text.
std::variant<const service::WorkspaceHandle*, std::string> choose_workspace(
    const std::vector<service::WorkspaceHandle>& memberships, const std::optional<std::string>& workspace_id,
    const std::optional<std::string>& workspace_alias,
    const std::optional<std::string>& default_workspace_id);

}  // namespace atb::requests
