#pragma once
// Registering the broker's own agent in one workspace, with one suffixed
// retry on a name conflict or, in strict mode, a take-over of the existing
// agent (look-up and token rotation); and creating a fresh workspace, once
// more under a fallback name when the name exists.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <utility>

#include "broker/service/auth_error.hpp"
#include "broker/types/workspace.hpp"

namespace atb::service {

// `preferred_name` is used as given ("agent-<32 hex>" when absent);
// `agent_type` defaults to "agent". The result never carries a workspace id.
boost::asio::awaitable<AuthResult<types::AgentRegistration>> register_agent_with_key(
    std::string api_key, std::string base_url, std::optional<std::string> preferred_name,
    std::optional<std::string> agent_type, bool strict_name);

struct FreshWorkspace {
  std::string workspace_id;
  std::string api_key;
};

boost::asio::awaitable<AuthResult<FreshWorkspace>> create_fresh_workspace(std::string name,
                                                                          std::string base_url);

}  // namespace atb::service
