#pragma once
// Answers of releasing an agent, creating a workspace and enabling the workspace stream.

#include <optional>
#include <string>

namespace vossmere {

struct ReleaseAgentResponse {
  std::string name;
  bool released = false;
  bool deleted = false;
  std::optional<std::string> reason;
};

struct CreateWorkspaceResponse {
  std::string workspace_id;
  std::string api_key;
  std::string created_at;
};

struct WorkspaceStreamConfig {
  bool enabled = false;
  bool default_enabled = false;
  std::optional<bool> override;
};

}  // namespace vossmere
