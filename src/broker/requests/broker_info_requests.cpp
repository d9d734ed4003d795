// The four kinds that report the broker's state without changing it: the
// agent list, the status, the metrics and the crash summary.
#include <algorithm>

#include "broker/protocol/summaries.hpp"
#include "broker/protocol/value_fields.hpp"
#include "broker/requests/request_kinds.hpp"
#include "broker/loop_state/crash_insights.hpp"
#include "broker/loop_state/loop_state.hpp"
#include "broker/loop_state/restart.hpp"
#include "broker/loop_state/runtime_utils.hpp"
#include "broker/worker/status_snapshot.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::requests {

namespace {

using Json = nlohmann::json;

// Entries come in the registry's order. The agent list and the status both use this, so they
// describe a worker in the same form.
Json agent_summaries(const BrokerLoopState& state) {
  auto agents = Json::array();
  for (const auto& [name, handle] : state.workers.workers)
    agents.push_back(worker::worker_status_snapshot(name, handle));
  return agents;
}

Json pending_delivery_summary(const runtime::PendingDelivery& record) {
  const auto now_ms = runtime::now_unix_ms();
  const auto& d = record.delivery;
  // The age comes from wall-clock times, which can step back: queued at 5000 and read at 6200
  // gives 1200, read at 4900 gives 0 instead of a negative or wrapped number.
  return {{"age_ms", now_ms > record.queued_at_ms ? now_ms - record.queued_at_ms : 0},
          {"attempts", record.attempts},
          {"delivery_id", d.delivery_id},
          {"event_id", d.event_id},
          {"from", d.from},
          {"last_error", record.last_error ? Json(*record.last_error) : Json(nullptr)},
          {"queued_at_ms", record.queued_at_ms},
          {"to", d.target},
          {"worker_name", record.worker_name}};
}

// The authenticated flag follows from holding at least one membership; nothing here asks the
// service.
Json auth_summary(const BrokerLoopState& state) {
  std::vector<protocol::MembershipFields> fields;
  fields.reserve(state.memberships.size());
  for (const auto& m : state.memberships) {
    // The alias is a view into the membership, so the memberships must stay unchanged until the
    // entries are built; nothing suspends in between.
    std::optional<std::string_view> alias;
    if (m.workspace_alias) alias = *m.workspace_alias;
    fields.push_back({m.workspace_id, m.api_key, m.agent_name, m.agent_id, alias});
  }
  std::optional<std::string_view> default_id;
  if (state.default_workspace_id) default_id = *state.default_workspace_id;
  auto workspaces = Json::array();
  for (auto& entry : protocol::workspace_status_entries(fields, default_id))
    workspaces.push_back(std::move(entry));
  return {{"authenticated", !state.memberships.empty()},
          {"default_workspace_id",
           state.default_workspace_id ? Json(*state.default_workspace_id) : Json(nullptr)},
          {"workspace_count", state.memberships.size()},
          {"workspaces", std::move(workspaces)}};
}

// The caller passes now, so the workers of one reply are measured at the same instant. A child
// without an id is shown as pid 0.
protocol::AgentMetrics worker_summary(const std::string& name, const worker::WorkerHandle& handle,
                                      runtime::SteadyClock::time_point now) {
  protocol::AgentMetrics m;
  m.name = name;
  m.pid = handle.child.id().value_or(0);
  // Clamped at zero because a negative span cast to an unsigned count would become huge. The cast
  // to seconds cuts off, so 2.9 seconds reads as 2.
  auto up = now > handle.started_at ? now - handle.started_at : runtime::SteadyClock::duration::zero();
  m.uptime_secs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(up).count());
  return m;
}

}  // namespace

Task carry_out(api::ListAgents& r, BrokerLoopState& state) {
  // The inner pair of a string and a value becomes a key with its value, so this builds an object,
  // not an array.
  Json reply = {{"agents", agent_summaries(state)}};
  (void)r.reply.send(runtime::ApiReply(std::move(reply)));
  co_return;
}

Task carry_out(api::Status& r, BrokerLoopState& state) {
  auto pending = Json::array();
  for (const auto& [id, record] : state.pending_deliveries)
    pending.push_back(pending_delivery_summary(record));
  // Counted before the array is moved into the reply: the initializers run left to right, and the
  // count stands after the move, where the array would be empty.
  const auto pending_count = pending.size();
  Json reply = {{"agent_count", state.workers.workers.size()},
                {"agents", agent_summaries(state)},
                {"auth", auth_summary(state)},
                {"pending_deliveries", std::move(pending)},
                {"pending_delivery_count", pending_count}};
  (void)r.reply.send(runtime::ApiReply(std::move(reply)));
  co_return;
}

Task carry_out(api::Metrics& r, BrokerLoopState& state) {
  const auto now = runtime::SteadyClock::now();
  auto agents = Json::array();
  // A named agent narrows the agents list to one entry, still as an array; an unknown name gets an
  // error text and no totals.
  if (r.agent) {
    auto it = state.workers.workers.find(*r.agent);
    if (it == state.workers.workers.end()) {
      (void)r.reply.send(runtime::ApiReply(runtime::ApiErrorText{"unknown worker '" + *r.agent + "'"}));
      co_return;
    }
    agents.push_back(protocol::agent_metrics_to_value(worker_summary(it->first, it->second, now)));
  } else {
    // The registry is ordered by name in byte order already.
    for (const auto& [name, handle] : state.workers.workers)
      agents.push_back(protocol::agent_metrics_to_value(worker_summary(name, handle, now)));
  }
  // The totals take the whole registry's size even when one agent was asked for, with the same now
  // as the uptimes.
  auto totals = runtime::broker_stats_totals(state.agent_stats, state.workers.workers.size(), now);
  Json reply = {{"agents", std::move(agents)}, {"broker", protocol::broker_stats_to_value(totals)}};
  (void)r.reply.send(runtime::ApiReply(std::move(reply)));
  co_return;
}

Task carry_out(api::GetCrashInsights& r, BrokerLoopState& state) {
  (void)r.reply.send(runtime::ApiReply(runtime::crash_insights_summary(state.crash_insights)));
  co_return;
}

}  // namespace atb::requests
