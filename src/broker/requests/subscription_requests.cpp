// A running worker's channel list changed by a local API client, with the
// service side kept in step: the broker's agent joins added channels, the
// workspace stream follows additions and removals no other local worker of
// that workspace still needs; the persisted entry follows the list.
#include "broker/delivery/agent_records.hpp"
#include "broker/requests/request_kinds.hpp"
#include "broker/loop_state/loop_state.hpp"
#include "broker/service/channel_membership.hpp"
#include "common/log.hpp"
#include "common/unicode.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::requests {

namespace {

using Json = nlohmann::json;
using runtime::ApiErrorText;
using runtime::ApiReply;

bool listed(const std::vector<std::string>& names, std::string_view name) {
  for (const auto& n : names)
    if (unicode::equals_ignore_ascii_case(n, name)) return true;
  return false;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

// The membership of the worker's workspace, else of the default one, else the first.
const service::WorkspaceHandle& workspace_of(const BrokerLoopState& state,
                                             const worker::WorkerHandle& worker) {
  const service::WorkspaceHandle& primary =
      state.memberships.empty() ? state.default_membership : state.memberships.front();
  const auto& by_default =
      lookup_either_name(state.memberships_by_workspace, state.default_workspace_id, std::nullopt, primary);
  return lookup_either_name(state.memberships_by_workspace, worker.workspace_id, std::nullopt, by_default);
}

// The same workspace: the ids, each defaulted, are equal.
bool same_workspace(const BrokerLoopState& state, const std::optional<std::string>& a,
                    const std::optional<std::string>& b) {
  const auto& da = a ? a : state.default_workspace_id;
  const auto& db = b ? b : state.default_workspace_id;
  return da == db;
}

void persist_channels(BrokerLoopState& state, const std::string& name, const worker::WorkerHandle& worker) {
  store_agent_record(state.broker_state.agents, name, worker.parent, worker.spec,
                     worker.host_pid ? worker.host_pid : worker.child.id(), worker.spec.channels);
  auto saved = save_state_if_persistent(state);
  if (!saved.ok())
    log::warn(
        kApiTarget, "failed to persist channel subscriptions",
        {log::field("target", kBrokerField), log::field("path", state.runtime_paths.state_path.string()),
         log::field("worker", name), log::field("error", saved.error().chain_text())});
}

Json channels_reply(const std::string& name, const std::vector<std::string>& channels) {
  return Json{{"channels", channels}, {"name", name}};
}

}  // namespace

Task carry_out(api::Subscribe& r, BrokerLoopState& state) {
  auto it = state.workers.workers.find(r.name);
  if (it == state.workers.workers.end()) {
    (void)r.reply.send(ApiReply(ApiErrorText{"unknown worker '" + r.name + "'"}));
    co_return;
  }
  std::vector<std::string> added;
  for (const auto& channel : r.channels) {
    if (listed(it->second.spec.channels, channel)) continue;
    it->second.spec.channels.push_back(channel);
    added.push_back(channel);
  }
  if (!added.empty()) {
    service::WorkspaceHandle workspace = workspace_of(state, it->second);
    auto joining = service::ensure_extra_channel_membership(workspace.client, added);
    co_await std::move(joining);
    auto sending = workspace.commands.send(service::BridgeCommand::subscribe(added));
    if (!co_await std::move(sending))
      log::warn(kApiTarget, "failed to send ws channel subscribe control",
                {log::field("target", kBrokerField), log::field("worker", r.name),
                 log::field("workspace_id", workspace.workspace_id), log::field("channels", joined(added)),
                 log::field("error", "stream bridge stopped")});
  }
  persist_channels(state, r.name, it->second);
  (void)r.reply.send(ApiReply(channels_reply(r.name, it->second.spec.channels)));
}

Task carry_out(api::Unsubscribe& r, BrokerLoopState& state) {
  auto it = state.workers.workers.find(r.name);
  if (it == state.workers.workers.end()) {
    (void)r.reply.send(ApiReply(ApiErrorText{"unknown worker '" + r.name + "'"}));
    co_return;
  }
  auto& channels = it->second.spec.channels;
  std::vector<std::string> removed;
  std::vector<std::string> kept;
  for (auto& channel : channels) (listed(r.channels, channel) ? removed : kept).push_back(channel);
  channels = std::move(kept);
  if (!removed.empty()) {
    const auto& worker_ws = it->second.workspace_id;
    std::vector<std::string> unused;
    for (const auto& channel : removed) {
      bool still_used = false;
      for (const auto& [other_name, other] : state.workers.workers)
        if (other_name != r.name && same_workspace(state, other.workspace_id, worker_ws) &&
            listed(other.spec.channels, channel))
          still_used = true;
      if (!still_used) unused.push_back(channel);
    }
    if (!unused.empty()) {
      service::WorkspaceHandle workspace = workspace_of(state, it->second);
      auto sending = workspace.commands.send(service::BridgeCommand::unsubscribe(unused));
      if (!co_await std::move(sending))
        log::warn(kApiTarget, "failed to send ws channel unsubscribe control",
                  {log::field("target", kBrokerField), log::field("worker", r.name),
                   log::field("workspace_id", workspace.workspace_id), log::field("channels", joined(unused)),
                   log::field("error", "stream bridge stopped")});
    }
  }
  persist_channels(state, r.name, it->second);
  (void)r.reply.send(ApiReply(channels_reply(r.name, it->second.spec.channels)));
}

}  // namespace atb::requests
