#pragma once
// Workspace entries and credentials, the service's action parameters, and the
// broker's registration in one workspace.

#include <optional>
#include <string>
#include <vector>

#include "broker/types/utc_time.hpp"

namespace atb::types {

struct WorkspaceSource {
  std::optional<std::string> workspace_id;     // also "workspaceId"
  std::optional<std::string> workspace_alias;  // also "workspaceAlias"
  std::string api_key;
  bool operator==(const WorkspaceSource&) const = default;
};

struct WorkspaceCredential {
  std::string workspace_id;
  std::optional<std::string> workspace_alias;  // also "workspaceAlias"
  std::string agent_id;
  std::string api_key;
  std::optional<std::string> agent_name;
  std::optional<std::string> agent_token;
  UtcTime updated_at{};
  bool operator==(const WorkspaceCredential&) const = default;
};

struct SpawnParams {
  std::string name;
  std::string cli;
  std::vector<std::string> args;
  bool operator==(const SpawnParams&) const = default;
};

struct ReleaseParams {
  std::string name;
  bool operator==(const ReleaseParams&) const = default;
};

// What a successful registration of the broker's agent reports.
struct AgentRegistration {
  std::string agent_id;
  std::string agent_name;
  std::string agent_token;
  std::optional<std::string> workspace_id;
};

struct WorkspaceMembership {
  std::string workspace_id;
  std::optional<std::string> workspace_alias;
  std::string agent_id;
  std::string api_key;
  std::optional<std::string> agent_name;
  std::optional<std::string> agent_token;
  UtcTime updated_at{};
  std::string registration_token;
};

WorkspaceMembership build_workspace_membership(std::string workspace_key, std::optional<std::string> known_workspace_id,
                                               AgentRegistration registration);

}  // namespace atb::types

#include "broker/types/record_io.hpp"

namespace atb::types {

ReadResult<WorkspaceSource> workspace_source_from_value(const JsonValue& value);
ReadResult<WorkspaceCredential> workspace_credential_from_value(const JsonValue& value);
ReadResult<SpawnParams> spawn_params_from_value(const JsonValue& value);
ReadResult<ReleaseParams> release_params_from_value(const JsonValue& value);

}  // namespace atb::types
