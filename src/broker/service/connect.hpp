#pragma once
// Connecting the broker (or wrap mode) to the hosted service at start-up:
// choosing the service's URLs and the workspaces, registering the broker's
// own agent in each, creating a fresh workspace when no key serves, writing
// identity-debug.txt and starting every workspace's bridge and forwarder.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "broker/service/session.hpp"
#include "broker/service/workspace_start.hpp"
#include "common/error.hpp"

namespace atb::service {

// `state_path` is the broker's state file: identity-debug.txt goes beside it.
// Runs on the caller's executor; the bridge and forwarder tasks are started
// there too. On failure nothing has been started.
boost::asio::awaitable<Result<MultiWorkspaceSession>> connect_trellan(
    std::vector<std::string> channels, std::filesystem::path state_path, std::string requested_name,
    std::filesystem::path working_dir, std::optional<std::string> agent_type, bool strict_name,
    bool include_mcp_agent_name);

// The same with the bridges' timings given (tests shorten the pauses).
boost::asio::awaitable<Result<MultiWorkspaceSession>> connect_trellan_with(
    std::vector<std::string> channels, std::filesystem::path state_path, std::string requested_name,
    std::filesystem::path working_dir, std::optional<std::string> agent_type, bool strict_name,
    bool include_mcp_agent_name, SessionStartOptions options);

}  // namespace atb::service
