#pragma once
// The `swarm` command around the team phase: option checks, the child
// broker's runtime folder (with one retry in a temporary folder when the
// project's is busy), clean-up and the report.

#include <filesystem>
#include <optional>
#include <string>

#include "broker/cli/cli.hpp"
#include "common/error.hpp"

namespace atb::swarm {

Result<void> run_swarm(const cli::SwarmArgs& args);

Result<std::filesystem::path> resolve_project_dir(const std::optional<std::string>& folder);
// True when a failed start means another broker holds the runtime folder.
bool project_broker_busy(const Error& error);
// A new folder "agent-trellan-swarm-<pid>-<millis>" in the system's temporary folder.
Result<std::filesystem::path> temp_runtime_dir_name();

}  // namespace atb::swarm
