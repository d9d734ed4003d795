// Deciding whether one service event is a message for the wrapped agent, and
// queueing it for injection when it is.
#include <algorithm>

#include "broker/service/event_mapping.hpp"
#include "broker/util/main_helpers.hpp"
#include "broker/wrap/actions.hpp"
#include "broker/wrap/handlers.hpp"
#include "common/log.hpp"
#include "vossmere/client/dm_participants.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::wrap {

namespace asio = boost::asio;

namespace {

// Walks the whole set because its lookup matches exact text only: with "Builder" stored, a find
// for "builder" would miss. An empty set matches nothing.
bool any_equal_ignore_case(const std::unordered_set<std::string>& names, std::string_view name) {
  for (const auto& n : names)
    if (names_equal_ignore_case(n, name)) return true;
  return false;
}

std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", \"" : "\"") + items[i] + "\"";
  return out + "]";
}

// Sorts a copy first, since an unordered set has no fixed order and the same names would otherwise
// log differently from run to run.
std::string set_text(const std::unordered_set<std::string>& names) {
  std::vector<std::string> sorted(names.begin(), names.end());
  std::sort(sorted.begin(), sorted.end());
  return list_text(sorted);
}

// Without an SDK client the result is an empty list, which accept_inbound_message treats like a
// conversation the agent is not part of: the message is dropped, not retried.
asio::awaitable<std::vector<std::string>> dm_participants(WrapLoopState& state,
                                                          const service::WorkspaceHandle& membership,
                                                          const std::string& conversation_id) {
  if (!membership.client.sdk_client) {
    log::warn(vossmere::kDmParticipantsLogTarget,
              "SDK trellan client not initialized; cannot resolve DM participants",
              {log::field("conversation_id", conversation_id)});
    co_return std::vector<std::string>{};
  }
  auto resolving = vossmere::resolve_participants(state.dm_participants_cache, *membership.client.sdk_client,
                                                  membership.workspace_id, conversation_id);
  auto names = co_await std::move(resolving);
  co_return names;
}

}  // namespace

// The reference points into `state`, so a caller that suspends should take a copy, as
// handle_service_event does.
const service::WorkspaceHandle& membership_for(const WrapLoopState& state, const std::string& workspace_id) {
  auto it = state.memberships_by_id.find(workspace_id);
  return it != state.memberships_by_id.end() ? it->second : state.default_membership;
}

asio::awaitable<void> accept_inbound_message(WrapLoopState& state, service::WorkspaceEvent item,
                                             service::WorkspaceHandle membership) {
  auto mapped = service::map_ws_event(item.event, item.workspace_id, item.workspace_alias);
  if (!mapped) {
    // A dump that throws leaves `text` empty; the event is still logged and dropped, and the
    // exception does not reach the loop.
    std::string text;
    try {
      text = item.event.dump();
    } catch (const std::exception&) {
    }
    log::debug(kWrapLogTarget, "ws event not mapped: " + text);
    co_return;
  }
  auto& ev = *mapped;
  // Dropped ahead of the dedup step, so these kinds leave no id behind in it.
  if (ev.kind == vossmere::InboundEventKind::Presence ||
      ev.kind == vossmere::InboundEventKind::ReactionReceived) {
    log::debug(kWrapLogTarget, "skipping non-message event in wrap mode",
               {log::field("kind", vossmere::inbound_event_kind_name(ev.kind)), log::field("from", ev.from)});
    co_return;
  }
  // The key has the same "<workspace>:<id>" form that preseed_outbound_ids inserts, so a message
  // whose id already showed up in the agent's own output stops here. The id is recorded before the
  // checks below, so an event they reject is not examined again when it repeats.
  if (!state.dedup.insert_if_new(ev.workspace_id + ":" + ev.event_id, Clock::now())) {
    log::debug(kWrapLogTarget, "dedup: skipping trellan event",
               {log::field("event_id", ev.event_id), log::field("workspace_id", ev.workspace_id)});
    co_return;
  }
  // Either match is enough: the sender's name, or its agent id when the event carries one.
  bool self = any_equal_ignore_case(membership.self_names, ev.from) ||
              (ev.agent_id && any_equal_ignore_case(membership.self_agent_ids, *ev.agent_id));
  if (self) {
    log::debug(kWrapLogTarget, "skipping self-echo in wrap mode",
               {log::field("from", ev.from), log::field("sender_agent_id", ev.agent_id.value_or(""))});
    co_return;
  }
  const std::string& target = ev.target;
  // An empty target, a channel such as "#general" and the literal "thread" are accepted without
  // asking who is in them; the remaining targets must lead to one of the agent's own names.
  bool accepted = target.empty() || target.rfind('#', 0) == 0 || target == "thread";
  // Such a target names a conversation and not a recipient, so its participants are looked up and
  // one that matches a self name suffices. The lookup may suspend this coroutine, and the loop's
  // other branches wait with it.
  if (!accepted && (target.rfind("dm_", 0) == 0 || target.rfind("conv_", 0) == 0)) {
    auto looking = dm_participants(state, membership, target);
    auto participants = co_await std::move(looking);
    for (const auto& p : participants)
      if (any_equal_ignore_case(membership.self_names, p)) accepted = true;
    if (!accepted) {
      log::debug(kWrapLogTarget, "skipping DM \u2014 agent not in participants",
                 {log::field("target", target), log::field("participants", list_text(participants)),
                  log::field("self_names", set_text(membership.self_names))});
      co_return;
    }
  } else if (!accepted) {
    if (!any_equal_ignore_case(membership.self_names, target)) {
      log::debug(kWrapLogTarget, "skipping DM not addressed to this agent",
                 {log::field("target", target), log::field("self_names", set_text(membership.self_names))});
      co_return;
    }
  }
  // Built before the moves below empty `ev`; `target` refers into `ev` as well and must not be
  // read after them.
  std::string delivery_id = wrap_delivery_id(ev.event_id);
  log::debug(kWrapLogTarget, "wrap: delivery queued",
             {log::field("delivery_id", delivery_id), log::field("event_id", ev.event_id)});
  WrapDelivery d;
  d.from = std::move(ev.from);
  d.event_id = std::move(ev.event_id);
  d.body = std::move(ev.text);
  d.target = std::move(ev.target);
  d.workspace_id = std::move(ev.workspace_id);
  d.workspace_alias = std::move(ev.workspace_alias);
  // handle_delivery_tick measures its ten-second hold for a visible hint from this moment.
  d.queued_at = Clock::now();
  state.pending_deliveries.push_back(std::move(d));
}

// Action invocations are tried first and return early, so they pass neither the dedup nor the
// delivery queue.
asio::awaitable<void> handle_service_event(WrapLoopState& state, service::WorkspaceEvent item) {
  // Copied while `item` still holds its workspace id; both are moved into the next coroutine
  // afterwards.
  service::WorkspaceHandle membership = membership_for(state, item.workspace_id);
  if (auto invocation = service::parse_action_invocation(item.event)) {
    auto handling = handle_wrap_action(state, std::move(*invocation), std::move(membership));
    co_await std::move(handling);
    co_return;
  }
  auto accepting = accept_inbound_message(state, std::move(item), std::move(membership));
  co_await std::move(accepting);
}

}  // namespace atb::wrap
