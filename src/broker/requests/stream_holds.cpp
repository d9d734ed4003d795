/*
 * Compares the channels each local agent holds on its workspace stream with the channel list in
 * the worker registry, and sends the bridge only the differences. `keep_stream_holds` does this in
 * two passes, giving back before adding, and changes a hold only after `send_change` reports the
 * command as dealt with. A full command channel therefore leaves the difference in place for the
 * next pass to find. `stream_holds_in_line_at` remembers the roster count of the last complete
 * pass, which lets `keep_stream_holds_if_changed` skip idle turns.
 */
#include "broker/requests/stream_holds.hpp"

#include <algorithm>

#include "broker/delivery/agent_records.hpp"
#include "broker/requests/request_kinds.hpp"
#include "broker/loop_state/loop_state.hpp"
#include "broker/service/channel_membership.hpp"
#include "common/log.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::requests {

namespace {

using runtime::BrokerLoopState;

bool has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

// False while the bridge's command channel is full (the change is to be
// tried again). A stopped bridge counts nothing any more: the change is
// done as far as the hold goes.
bool send_change(StreamHold& hold, const std::string& agent, const std::vector<std::string>& channels,
                 bool subscribe) {
  auto command = subscribe ? service::BridgeCommand::subscribe(channels)
                           : service::BridgeCommand::unsubscribe(channels);
  // On `full` the command is dropped, not queued; the caller leaves the hold as it was and builds
  // the command anew next time. `closed` falls through to the warning and returns true, since
  // false would have the same change tried again on every turn.
  switch (hold.commands.try_send(std::move(command))) {
    case net::TrySend::sent:
      return true;
    case net::TrySend::full:
      return false;
    case net::TrySend::closed:
      break;
  }
  log::warn(kApiTarget,
            subscribe ? "failed to send ws channel subscribe control"
                      : "failed to send ws channel unsubscribe control",
            {log::field("target", kBrokerField), log::field("worker", agent),
             log::field("workspace_id", hold.workspace_id), log::field("channels", joined(channels)),
             log::field("error", "stream bridge stopped")});
  return true;
}

}  // namespace

const service::WorkspaceHandle& workspace_of(const BrokerLoopState& state,
                                             const worker::WorkerHandle& worker) {
  // Resolved from the last resort inwards: the first membership, or `default_membership` when the
  // list is empty, backs the default workspace, which in turn backs the worker's own.
  const service::WorkspaceHandle& primary =
      state.memberships.empty() ? state.default_membership : state.memberships.front();
  const auto& by_default =
      lookup_either_name(state.memberships_by_workspace, state.default_workspace_id, std::nullopt, primary);
  return lookup_either_name(state.memberships_by_workspace, worker.workspace_id, std::nullopt, by_default);
}

boost::asio::awaitable<void> join_agent_channels(BrokerLoopState& state, const std::string& name) {
  auto it = state.workers.workers.find(name);
  // An unknown agent or an empty list skips the join, but the holds are still brought in line.
  // `it` is not used after the await, as the registry may have changed by then.
  if (it != state.workers.workers.end() && !it->second.spec.channels.empty()) {
    auto joining = service::ensure_extra_channel_membership(workspace_of(state, it->second).client,
                                                            it->second.spec.channels);
    co_await std::move(joining);
  }
  keep_stream_holds(state);
}

void keep_stream_holds_if_changed(BrokerLoopState& state) {
  // An empty optional equals no count, so a deferred change makes this call go through even when
  // the roster stayed the same.
  if (state.stream_holds_in_line_at == state.workers.roster_changes) return;
  keep_stream_holds(state);
}

// For example, a hold on [a, b] with a list of [b, c] sends unsubscribe a, then subscribe c. A
// second call finds no difference and sends nothing.
void keep_stream_holds(BrokerLoopState& state) {
  auto& registry = state.workers.workers;
  // Set when a change could not be sent; the roster count is then not recorded at the end, which
  // keeps the retry alive.
  bool deferred = false;
  // Given back first, so an agent moved to another workspace never holds two.
  for (auto it = state.stream_holds.begin(); it != state.stream_holds.end();) {
    auto& [name, hold] = *it;
    auto worker = registry.find(name);
    // The end test comes first because `worker` may only be dereferenced when found; the loop
    // below leans on `gone` in the same way.
    const bool gone =
        worker == registry.end() || workspace_of(state, worker->second).workspace_id != hold.workspace_id;
    std::vector<std::string> dropped;
    for (const auto& channel : hold.channels)
      if (gone || !has(worker->second.spec.channels, channel)) dropped.push_back(channel);
    if (!dropped.empty()) {
      if (send_change(hold, name, dropped, false))
        std::erase_if(hold.channels, [&](const std::string& c) { return has(dropped, c); });
      else
        deferred = true;
    }
    // An entry goes only once all its channels are given back, so until then it keeps the command
    // channel its unsubscribes need.
    it = hold.channels.empty() ? state.stream_holds.erase(it) : std::next(it);
  }
  for (auto& [name, worker] : registry) {
    if (worker.spec.channels.empty()) continue;  // nothing to add
    auto held = state.stream_holds.find(name);
    // Still holding another workspace's channels: wait until they are given back.
    if (held != state.stream_holds.end() && workspace_of(state, worker).workspace_id != held->second.workspace_id) {
      deferred = true;
      continue;
    }
    // A name listed twice is added once: [x, x] with nothing held sends a single x, matching the
    // single unsubscribe later.
    std::vector<std::string> added;
    for (const auto& channel : worker.spec.channels)
      if (!has(added, channel) && (held == state.stream_holds.end() || !has(held->second.channels, channel)))
        added.push_back(channel);
    if (added.empty()) continue;
    // A new hold stays local until its subscribe has gone through, so a full channel leaves no
    // empty entry behind.
    StreamHold fresh;
    StreamHold* hold = held == state.stream_holds.end() ? &fresh : &held->second;
    if (!hold->commands) {
      const service::WorkspaceHandle& workspace = workspace_of(state, worker);
      if (!workspace.commands) continue;  // no service stream to carry them
      hold->workspace_id = workspace.workspace_id;
      hold->commands = workspace.commands;
    }
    if (!send_change(*hold, name, added, true)) {
      deferred = true;
      continue;
    }
    // Must come before the line below, which moves `fresh`, the object `hold` may point to, into
    // the map.
    hold->channels.insert(hold->channels.end(), added.begin(), added.end());
    if (hold == &fresh) state.stream_holds.emplace(name, std::move(fresh));
  }
  // Without a service stream (no command channel) nothing can be held: that
  // is no change left to try.
  state.stream_holds_in_line_at =
      deferred ? std::nullopt : std::optional<std::uint64_t>(state.workers.roster_changes);
}

}  // namespace atb::requests
