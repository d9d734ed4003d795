/*
 * Builds a session from a list of memberships, giving each one a handle and two detached
 * coroutines joined by channels. Stream values travel from a bridge through its own event channel
 * to a forwarder, which tags them with the workspace and puts them on the one channel the session
 * reads. Commands go the other way, from the handle straight to the bridge. The project's MCP file
 * can add a further name that counts as the broker's own.
 */
#include "broker/service/workspace_start.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "common/file_bounds.hpp"
#include "common/read_file.hpp"
#include "common/log.hpp"
#include "common/platform.hpp"
#include "vossmere/client/registration.hpp"
#include "net/strand.hpp"

namespace atb::service {

namespace asio = boost::asio;
using nlohmann::json;

std::optional<std::string> mcp_agent_name(const std::filesystem::path& working_dir) {
  // The project's file, which a cloned repository may have planted as a
  // FIFO or a link to a device: refused at once, with no name taken from it.
  const auto path = working_dir / ".mcp.json";
  auto text = platform::read_outside_file(path, {file_bounds::kConfigFile, true});
  if (!text.ok()) {
    log::warn("trellan_broker::vossmere::workspace", "ignoring the project's MCP configuration file",
              {log::field("path", path.string()), log::field("error", text.error().chain_text())});
    return std::nullopt;
  }
  // A read can succeed and still hold no text; that gives no name and, unlike a failed read, no
  // warning.
  if (!*text) return std::nullopt;
  // With exceptions turned off, malformed JSON comes back as a discarded value, which is tested
  // next.
  auto parsed = json::parse(**text, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  // Order is priority: an empty or non-string name under the first server falls through to the
  // second. The try block sits inside the loop so that a JSON exception for one server does not
  // stop the other from being examined.
  for (const char* key : {"agent-trellan", "vossmere"}) {
    try {
      json::json_pointer pointer("/mcpServers/" + std::string(key) + "/env/TRELLAN_AGENT_NAME");
      if (!parsed.contains(pointer)) continue;
      const auto& v = parsed.at(pointer);
      if (v.is_string() && !v.get_ref<const std::string&>().empty()) return v.get<std::string>();
    } catch (const json::exception&) {
    }
  }
  return std::nullopt;
}

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

asio::awaitable<void> forward_bridge_events(std::string workspace_id, std::optional<std::string> alias,
                                            net::Receiver<json> from_bridge,
                                            net::Sender<WorkspaceEvent> to_session) {
  // One value is in hand at a time, and the next is not taken until the send completes. The loop
  // ends when the bridge's channel has no more to give or the session's channel refuses a value.
  for (;;) {
    auto value = co_await from_bridge.recv();
    if (!value) co_return;
    // The id and alias are copied for each event because later values need them again; only the
    // payload is moved.
    WorkspaceEvent event{workspace_id, alias, std::move(*value)};
    bool sent = co_await to_session.send(std::move(event));
    if (!sent) co_return;
  }
}

#pragma GCC diagnostic pop

MultiWorkspaceSession start_multi_workspace_session(
    asio::any_io_executor executor, std::string base_url, std::string stream_url,
    std::vector<types::WorkspaceMembership> memberships, std::optional<std::string> default_workspace_id,
    std::vector<std::string> channels, bool include_mcp_agent_name, const std::filesystem::path& working_dir,
    SessionStartOptions options) {
  // Every forwarder gets a copy of this sender, so events of different workspaces interleave here
  // and are told apart by their tag.
  auto shared = net::make_channel<WorkspaceEvent>(kSessionEventCapacity);
  MultiWorkspaceSession session;
  session.default_workspace_id = std::move(default_workspace_id);

  for (auto& m : memberships) {
    WorkspaceHandle handle;
    handle.workspace_id = m.workspace_id;
    handle.api_key = m.api_key;
    handle.agent_name = m.agent_name ? *m.agent_name : "broker";
    handle.agent_id = m.agent_id;
    handle.workspace_alias = m.workspace_alias;
    handle.self_names.insert(handle.agent_name);
    if (include_mcp_agent_name)
      if (auto name = mcp_agent_name(working_dir)) handle.self_names.insert(*name);
    handle.self_agent_ids.insert(handle.agent_id);
    handle.client = make_workspace_service_client(base_url, handle.api_key, handle.agent_name);
    // The token is stored under the same agent name the client was made with, and before the
    // bridge that receives a copy of this client is started.
    if (handle.client.registration && m.agent_token)
      vossmere::registration_cache_store(*handle.client.registration, handle.agent_name, *m.agent_token);

    auto events = net::make_channel<json>(kBridgeEventCapacity);
    auto commands = net::make_channel<BridgeCommand>(kBridgeCommandCapacity);

    BridgeSettings settings;
    settings.stream_base_url = stream_url;
    settings.client = handle.client;
    // Each membership gets its own counts, so a channel change in one workspace leaves the others
    // alone. Duplicates add up: a name listed twice starts at 2 and needs two unsubscribes before
    // it is dropped.
    settings.channel_counts = channel_counts_from(channels);
    // Connection changes still reach the session as notices on the event channel.
    settings.emit_events = false;
    settings.retry_pause = options.retry_pause;
    settings.backoff_scale = options.backoff_scale;

    // The id and alias are copied, since the handle is moved into the session below while this
    // task keeps running.
    asio::co_spawn(net::own_strand(executor),
                   forward_bridge_events(handle.workspace_id, handle.workspace_alias,
                                         std::move(events.receiver), shared.sender),
                   asio::detached);
    // The strand matters because the bridge's command and connection tasks share state without a
    // lock. Being detached, the bridge runs until a Shutdown command or the closing of its command
    // channel.
    asio::co_spawn(
        net::own_strand(executor),
        run_vossmere_ws_bridge(std::move(settings), std::move(events.sender), std::move(commands.receiver)),
        asio::detached);

    handle.commands = std::move(commands.sender);
    session.handles.push_back(std::move(handle));
  }
  // Moved only after the loop, because every iteration passes it to a new client.
  session.base_url = std::move(base_url);
  session.events = std::move(shared.receiver);
  return session;
}

}  // namespace atb::service
