#pragma once
// Starting the registered workspaces: a handle per membership (clients, the
// broker's own names and ids there, a command channel), its stream bridge
// and a forwarder that tags each bridge value with its workspace and puts it
// on the session's one shared event channel.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "broker/service/session.hpp"
#include "broker/service/stream_bridge.hpp"
#include "broker/types/workspace.hpp"

namespace atb::service {

struct SessionStartOptions {
  // The bridges' pause between connection cycles and the stream clients'
  // backoff scale; tests shorten them.
  std::chrono::milliseconds retry_pause = kBridgeRetryPause;
  double backoff_scale = 1.0;
};

// Starts two tasks per membership on `executor` (each bridge on a strand of
// its own) and never fails. `base_url` is left for the caller to set.
MultiWorkspaceSession start_multi_workspace_session(
    boost::asio::any_io_executor executor, std::string base_url, std::string stream_url,
    std::vector<types::WorkspaceMembership> memberships, std::optional<std::string> default_workspace_id,
    std::vector<std::string> channels, bool include_mcp_agent_name, const std::filesystem::path& working_dir,
    SessionStartOptions options = {});

// The first non-empty TRELLAN_AGENT_NAME of the "agent-trellan", then the
// "vossmere" server of `.mcp.json` in the folder; none when unreadable.
std::optional<std::string> mcp_agent_name(const std::filesystem::path& working_dir);

boost::asio::awaitable<void> forward_bridge_events(std::string workspace_id, std::optional<std::string> alias,
                                                   net::Receiver<nlohmann::json> from_bridge,
                                                   net::Sender<WorkspaceEvent> to_session);

}  // namespace atb::service
