#pragma once
// The identity variables of an agent that wrap mode starts itself.

#include <optional>
#include <string>

#include "broker/util/main_helpers.hpp"

namespace atb::worker {

// Name, key, base URL and channels as given; the workspaces JSON and the
// default workspace (twice) trimmed, only when not blank.
NameValueList spawned_agent_env(const std::string& agent_name, const std::string& api_key,
                                const std::string& base_url, const std::string& channels,
                                const std::optional<std::string>& workspaces_json,
                                const std::optional<std::string>& default_workspace);

}  // namespace atb::worker
