// A running worker's channel list changed by a local API client, with the
// service side kept in step: the broker's agent joins added channels, and
// the worker's stream holds follow its list (each holder counted at the
// bridge, so the broker's own channels and other workers' stay); the
// persisted entry follows the list.
#include "broker/delivery/agent_records.hpp"
#include "broker/requests/request_kinds.hpp"
#include "broker/requests/stream_holds.hpp"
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
    ++state.workers.roster_changes;
    auto joining = service::ensure_extra_channel_membership(workspace_of(state, it->second).client, added);
    co_await std::move(joining);
    keep_stream_holds(state);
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
    ++state.workers.roster_changes;
    // The worker gives back its own holds of them (others' stay counted);
    // the broker's own agent stays a member of the channels in the service.
    keep_stream_holds(state);
  }
  persist_channels(state, r.name, it->second);
  (void)r.reply.send(ApiReply(channels_reply(r.name, it->second.spec.channels)));
}

}  // namespace atb::requests
