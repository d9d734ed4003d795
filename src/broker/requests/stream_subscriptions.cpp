/*
 * Compares each agent's wanted channels in the worker registry with what `stream_holds` records,
 * and sends the bridge only the differences. Starting an agent first secures channel membership in
 * its workspace, then runs the same reconciling pass that covers every worker. That pass gives
 * back surplus subscriptions before it adds new ones. A hold carries its own workspace id and
 * command sender, so it can still unsubscribe after its worker has left the registry.
 */
#include "broker/requests/stream_subscriptions.hpp"

#include <algorithm>
#include <vector>

#include "broker/requests/agent_records.hpp"
#include "broker/requests/request_kinds.hpp"
#include "broker/runtime/loop_state.hpp"
#include "broker/service/channel_membership.hpp"
#include "common/log.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::requests {

namespace {

using runtime::BrokerLoopState;
using runtime::StreamHold;

bool has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

boost::asio::awaitable<void> send_change(StreamHold& hold, const std::string& worker,
                                         std::vector<std::string> channels, bool subscribe) {
  // Taken before the channels are moved into the command, because the warning below still needs
  // their names.
  const std::string list = joined(channels);
  auto command = subscribe ? service::BridgeCommand::subscribe(std::move(channels))
                           : service::BridgeCommand::unsubscribe(std::move(channels));
  auto sending = hold.commands.send(std::move(command));
  // A failed send is logged and not reported to the caller. The caller has already updated the
  // hold by then, so a later pass sees no difference and does not send the same change again.
  if (!co_await std::move(sending))
    log::warn(kApiTarget,
              subscribe ? "failed to send ws channel subscribe control"
                        : "failed to send ws channel unsubscribe control",
              {log::field("target", kBrokerField), log::field("worker", worker),
               log::field("workspace_id", hold.workspace_id), log::field("channels", list),
               log::field("error", "stream bridge stopped")});
}

}  // namespace

// The fallbacks are built from the inside out: the primary stands in when the default id has no
// entry, and that result stands in when the worker's own id has none. With no memberships at all,
// `default_membership` is used, so `front()` is never called on an empty vector.
const service::WorkspaceHandle& workspace_of(const BrokerLoopState& state,
                                             const worker::WorkerHandle& worker) {
  const service::WorkspaceHandle& primary =
      state.memberships.empty() ? state.default_membership : state.memberships.front();
  const auto& by_default =
      lookup_either_name(state.memberships_by_workspace, state.default_workspace_id, std::nullopt, primary);
  return lookup_either_name(state.memberships_by_workspace, worker.workspace_id, std::nullopt, by_default);
}

boost::asio::awaitable<void> join_agent_channels(BrokerLoopState& state, const std::string& name) {
  auto it = state.workers.workers.find(name);
  // A worker that has left the registry, or one with an empty list, skips only the joining. The
  // pass below still runs, since it reconciles all workers and not just this name.
  if (it != state.workers.workers.end() && !it->second.spec.channels.empty()) {
    const service::WorkspaceHandle& workspace = workspace_of(state, it->second);
    auto joining = service::ensure_extra_channel_membership(workspace.client, it->second.spec.channels);
    co_await std::move(joining);
  }
  auto keeping = keep_stream_subscriptions(state);
  co_await std::move(keeping);
}

boost::asio::awaitable<void> keep_stream_subscriptions(BrokerLoopState& state) {
  auto& registry = state.workers.workers;
  // Given back first, so a worker replaced under the same name in another
  // workspace never holds two.
  for (auto it = state.stream_holds.begin(); it != state.stream_holds.end();) {
    auto& [name, hold] = *it;
    auto worker = registry.find(name);
    // A hold is bound to the workspace it subscribed in, so a worker of the same name that now
    // resolves to another workspace counts as gone. The second loop then opens a fresh hold for
    // it.
    const bool gone =
        worker == registry.end() || workspace_of(state, worker->second).workspace_id != hold.workspace_id;
    std::vector<std::string> dropped;
    if (gone) {
      // Copied before clearing, as the unsubscribe needs the names while the empty list makes the
      // hold be erased below.
      dropped = hold.channels;
      hold.channels.clear();
    } else {
      // For example, with {a, b} held and {b, c} wanted, a is dropped and the hold keeps {b}; c is
      // left for the second loop to add.
      const auto& wanted = worker->second.spec.channels;
      for (const auto& channel : hold.channels)
        if (!has(wanted, channel)) dropped.push_back(channel);
      std::erase_if(hold.channels, [&](const std::string& c) { return !has(wanted, c); });
    }
    if (!dropped.empty()) {
      auto sending = send_change(hold, name, std::move(dropped), false);
      co_await std::move(sending);
    }
    // The loop header has no increment: `erase` already returns the following entry, and stepping
    // again would skip one.
    it = hold.channels.empty() ? state.stream_holds.erase(it) : std::next(it);
  }
  for (auto& [name, worker] : registry) {
    std::vector<std::string> added;
    auto held = state.stream_holds.find(name);
    // A name listed twice is added once. The bridge counts each subscribe, but the hold would
    // later give the channel back in a single step. Names are compared exactly, including case.
    for (const auto& channel : worker.spec.channels)
      if (!has(added, channel) && (held == state.stream_holds.end() || !has(held->second.channels, channel)))
        added.push_back(channel);
    if (added.empty()) continue;
    if (held == state.stream_holds.end()) {
      const service::WorkspaceHandle& workspace = workspace_of(state, worker);
      if (!workspace.commands) continue;  // no service stream to subscribe
      // The hold starts empty and is created only when there is something to add, so a worker
      // without channels gets no entry.
      held =
          state.stream_holds.emplace(name, StreamHold{workspace.workspace_id, workspace.commands, {}}).first;
    }
    // Must precede the send, which moves `added` away.
    held->second.channels.insert(held->second.channels.end(), added.begin(), added.end());
    auto sending = send_change(held->second, name, std::move(added), true);
    co_await std::move(sending);
  }
}

}  // namespace atb::requests
