#pragma once
// The broker's connection to the hosted service as the rest of the program
// sees it: one started workspace per registration (its clients, the broker's
// own names there, the command channel of its stream bridge) and the one
// channel on which every workspace's stream events arrive.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/channel.hpp"

namespace vossmere {
struct VossMere;
struct TrellanClient;
}  // namespace vossmere

namespace atb::service {

inline constexpr std::size_t kSessionEventCapacity = 1024;
inline constexpr std::size_t kBridgeEventCapacity = 512;
inline constexpr std::size_t kBridgeCommandCapacity = 8;
// The agent program named in registrations made through a workspace's client.
inline constexpr std::string_view kDefaultAgentProgram = "claude";

// The broker's two identities in one workspace: the workspace key (through
// `sdk_client`) and its registered agent (tokens through `registration`).
// Copies share both clients and the registration caches. Both are absent
// when no client can be made from the base URL and the key.
struct WorkspaceServiceClient {
  std::string base_url;
  std::string api_key;
  std::string agent_name;
  std::string default_cli{kDefaultAgentProgram};
  std::shared_ptr<const vossmere::VossMere> sdk_client;
  std::shared_ptr<const vossmere::TrellanClient> registration;
};

// Builds the clients from the base URL and the key; a failure leaves both absent.
WorkspaceServiceClient make_workspace_service_client(
    std::string base_url, std::string api_key, std::string agent_name,
    std::string default_cli = std::string(kDefaultAgentProgram));

// A request to one workspace's stream bridge.
struct BridgeCommand {
  enum class Kind { Shutdown, Publish, SubscribeChannels, UnsubscribeChannels };
  Kind kind = Kind::Shutdown;
  nlohmann::json value;               // Publish
  std::vector<std::string> channels;  // SubscribeChannels, UnsubscribeChannels

  static BridgeCommand shutdown() { return {Kind::Shutdown, {}, {}}; }
  static BridgeCommand publish(nlohmann::json v) { return {Kind::Publish, std::move(v), {}}; }
  static BridgeCommand subscribe(std::vector<std::string> c) {
    return {Kind::SubscribeChannels, {}, std::move(c)};
  }
  static BridgeCommand unsubscribe(std::vector<std::string> c) {
    return {Kind::UnsubscribeChannels, {}, std::move(c)};
  }
};

// One raw stream event or bridge notice ("broker.connection",
// "broker.channel_join", a published value), tagged with its workspace.
struct WorkspaceEvent {
  std::string workspace_id;
  std::optional<std::string> workspace_alias;
  nlohmann::json event;
};

// One started workspace. Every copy holds a sender of the bridge's command
// channel; the bridge ends once all of them are gone.
struct WorkspaceHandle {
  std::string workspace_id;
  std::string api_key;
  std::string agent_name;
  std::string agent_id;
  WorkspaceServiceClient client;
  std::optional<std::string> workspace_alias;
  std::unordered_set<std::string> self_names;
  std::unordered_set<std::string> self_agent_ids;
  net::Sender<BridgeCommand> commands;
};

struct MultiWorkspaceSession {
  std::string base_url;
  std::vector<WorkspaceHandle> handles;  // membership order
  std::optional<std::string> default_workspace_id;
  net::Receiver<WorkspaceEvent> events;  // closed once every forwarder has ended

  // The handle whose alias equals `alias` ignoring ASCII case; null when none.
  const WorkspaceHandle* find_by_alias(std::string_view alias) const;
  const WorkspaceHandle* find_by_id(std::string_view workspace_id) const;
  // The handle of `default_workspace_id`, else the first; null without handles.
  const WorkspaceHandle* default_handle() const;
};

}  // namespace atb::service
