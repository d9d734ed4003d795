// An inbound channel message, direct message or thread reply from the
// service, carried to the local workers it is meant for: repeats and the
// broker's own echoes dropped, targets routed (DM participants looked up when
// a DM names no local worker), each worker handed the message under the
// local delivery time limit, then the history entry and the dashboard event.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "broker/delivery/inbound_queues.hpp"
#include "broker/delivery/routing.hpp"
#include "broker/loop_state/loop_state.hpp"
#include "broker/loop_state/payload_text.hpp"
#include "broker/runtime/service_events.hpp"
#include "broker/loop_state/settings.hpp"
#include "broker/service/dm_participants.hpp"
#include "broker/util/main_helpers.hpp"
#include "common/log.hpp"
#include "json/json.hpp"
#include "net/strand.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::runtime {

namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;

// Null in the JSON marks an absent value, so the key stays present in history entries and
// dashboard events and differs from an empty string.
Json opt_json(const std::optional<std::string>& s) {
  return s ? Json(*s) : Json(nullptr);
}

// The empty check has to come first: front() on an empty view is undefined.
bool is_channel_target(std::string_view target) {
  return !target.empty() && target.front() == '#';
}

// Step 3: whether the message names a worker of this broker.
bool names_local_target(const BrokerLoopState& state, const service::InboundTrellanEvent& message) {
  // A channel counts as local once at least one worker resolves for it, given the sender and the
  // workspace; a channel with no such worker here is not local.
  if (is_channel_target(message.target))
    return !worker::resolve_channel_targets(state.workers, message.target, message.from, message.workspace_id)
                .empty();
  // The target "thread" names neither a channel nor a worker, so there is nothing to look up:
  // having any worker at all makes the reply local.
  if (message.target == "thread" && message.kind == vossmere::InboundEventKind::ThreadReply)
    return !state.workers.workers.empty();
  return worker::has_worker_named(state.workers, message.target);
}

// Made for every message: borrowed from the registry, so nothing of a
// worker is copied; used before the loop's next wait, while nobody can
// change the registry.
std::vector<requests::WorkerRouteView> route_views(const worker::WorkerRegistry& registry) {
  // The views point into the registry, so they must not be kept across a co_await that lets the
  // loop add or remove workers. Both callers build them and use them up before their next
  // suspension.
  std::vector<requests::WorkerRouteView> views;
  views.reserve(registry.workers.size());
  // Bound by reference on purpose: a copied entry would die at the end of each turn and leave its
  // view dangling.
  for (const auto& [name, handle] : registry.workers)
    views.push_back(requests::route_view(name, handle.spec.channels, handle.workspace_id));
  return views;
}

// Steer is carried over only when the message asks for it; every other value becomes Wait.
protocol::MessageInjectionMode injection_mode_of(const service::InboundTrellanEvent& message) {
  return message.injection_mode == vossmere::MessageInjectionMode::Steer
             ? protocol::MessageInjectionMode::Steer
             : protocol::MessageInjectionMode::Wait;
}

// Builds a full copy of the message's parts, because hand_over runs once per recipient and the
// same message is still needed for the next worker, the history entry and the dashboard event.
requests::QueuedInboundMessage parts_of(const service::InboundTrellanEvent& message) {
  requests::QueuedInboundMessage p;
  p.from = message.from;
  p.body = message.text;
  p.target = message.target;
  p.thread_id = message.thread_id;
  p.workspace_id = message.workspace_id;
  p.workspace_alias = message.workspace_alias;
  p.event_id = message.event_id;
  p.priority = message.priority;
  p.mode = injection_mode_of(message);
  return p;
}

// Step 10 for one worker; nothing here stops the next worker. Each message
// waits at most one retry interval, within `limit` (one local delivery
// timeout); one not written by then stays pending for the next tick.
asio::awaitable<void> hand_over(BrokerLoopState& state, const std::string& worker,
                                const service::InboundTrellanEvent& message,
                                std::chrono::milliseconds limit) {
  // The enqueue result picks one of three paths: Queued means the message is held and only
  // announced, Drained carries messages to be written now, and anything else falls through to
  // direct injection at the end.
  auto enqueued =
      requests::enqueue_inbound_delivery(state.inbound_queues, state.workers, worker, parts_of(message));
  if (std::holds_alternative<requests::enqueue::Queued>(enqueued)) {
    log::info(kServiceEventsTarget, "queued inbound trellan message (manual_flush inbound delivery mode)",
              {log::field("target", kBrokerTargetField), log::field("event_id", message.event_id),
               log::field("worker", worker)});
    // Tells dashboard clients that the worker has not been given the message yet, and why. The
    // result of the send is dropped, so a failed announcement does not stop the delivery to the
    // other recipients.
    Json event = {{"kind", "delivery_queued"},    {"name", worker},
                  {"event_id", message.event_id}, {"from", message.from},
                  {"target", message.target},     {"reason", "inbound_delivery_manual_flush"}};
    auto sending = emit_event_frame(state.api_events, std::move(event));
    (void)co_await std::move(sending);
    co_return;
  }
  if (auto* drained = std::get_if<requests::enqueue::Drained>(&enqueued)) {
    // Flushed one after another, each awaited before the next starts, so the worker gets them in
    // the order of the list. The time limit applies to each message, not to the whole batch.
    for (auto& queued : drained->messages) {
      auto flushing = requests::flush_pending_with_timeout(state, worker, std::move(queued),
                                                           state.delivery_retry_interval, limit);
      (void)co_await std::move(flushing);
    }
    co_return;
  }
  auto injecting = requests::inject_pending_delivery(state, worker, message, limit);
  (void)co_await std::move(injecting);
}

// Steps 10 and on: the hand-overs, the history entry and the dashboard event.
asio::awaitable<void> finish_delivery(BrokerLoopState& state, const service::WorkspaceHandle& session,
                                      const service::InboundTrellanEvent& message,
                                      const std::vector<std::string>& recipients, std::string display_target) {
  const auto& self_names = session.self_names;
  // Read once, so every recipient of this message gets the same limit.
  const auto limit = http_api_local_delivery_timeout();
  // Workers are served in turn, so a slow one delays those after it as well as the history entry
  // and the dashboard event. With no recipients the loop does nothing and the message is still
  // recorded and broadcast below.
  for (const auto& worker : recipients) {
    auto handing = hand_over(state, worker, message, limit);
    co_await std::move(handing);
  }

  const std::string& own_name = session.agent_name;
  // Both names go through the same resolution against the session's own names, so history and
  // dashboard show the broker under one spelling. Routing is already finished here; this affects
  // display only.
  display_target = requests::resolve_case_insensitive(display_target, self_names, own_name);
  const std::string display_from = requests::resolve_case_insensitive(message.from, self_names, own_name);
  log::info(kServiceEventsTarget, "broadcasting trellan_inbound to dashboard",
            {log::field("from", display_from), log::field("display_target", display_target),
             log::field("event_id", message.event_id), log::field("body_len", message.text.size())});
  // The timestamp is the moment of recording, after the hand-overs, not the time the service gave
  // the event.
  push_bounded_history(
      state.value_queue,
      json::object_of("event_id", message.event_id, "from", display_from, "target", display_target, "text",
                      message.text, "thread_id", opt_json(message.thread_id), "workspace_id", message.workspace_id,
                      "workspace_alias", opt_json(message.workspace_alias), "timestamp",
                      rfc3339_shortest(std::chrono::system_clock::now(), true)));
  // Nearly the same fields as the history entry, but the text goes under "body" instead of "text",
  // and there is no timestamp.
  Json broadcast = json::object_of("kind", "trellan_inbound", "event_id", message.event_id, "from", display_from,
                                   "target", display_target, "body", message.text, "thread_id",
                                   opt_json(message.thread_id), "workspace_id", message.workspace_id,
                                   "workspace_alias", opt_json(message.workspace_alias));
  auto sending = enqueue_frame(state.api_events, "event", std::nullopt, std::move(broadcast));
  (void)co_await std::move(sending);
}

// The participants found and the loop's cache, lent to the lookup for its
// call and handed back with them.
struct DmLookup {
  // Stays empty when the lookup failed.
  std::vector<std::string> participants;
  vossmere::DmParticipantsCache cache;
};

// Takes everything by value, since it runs beside the loop and outlives the call that started it;
// it must not touch the loop state.
asio::awaitable<DmLookup> look_up_dm(vossmere::DmParticipantsCache cache, service::WorkspaceServiceClient client,
                                     std::string workspace_id, std::string conversation_id) {
  // The cache moves into the result before the try block, so it goes back to the loop even when
  // the lookup throws.
  DmLookup found{{}, std::move(cache)};
  try {
    auto resolving = service::resolve_dm_participants(std::move(client), found.cache, std::move(workspace_id),
                                                      std::move(conversation_id));
    found.participants = co_await std::move(resolving);
  } catch (const std::exception& e) {
    // A failure is logged and not rethrown: resume_deferred_dm still runs, with no participants,
    // and finishes the delivery.
    log::warn(kServiceEventsTarget, "DM participant lookup failed", {log::field("error", e.what())});
  }
  co_return found;
}

// Declared ahead because start_dm_lookup passes it on as the continuation; the definition needs
// finish_delivery and follows further down.
asio::awaitable<void> resume_deferred_dm(BrokerLoopState& state, DmLookup found);

// The participant lookup beside the loop, bounded by the service client's
// own request limit; the delivery is finished in the loop once it is back.
void start_dm_lookup(asio::any_io_executor ex, BrokerLoopState& state, const ServiceEventScope& scope,
                     service::InboundTrellanEvent message, std::string display_target) {
  // These copies must be taken before the message is moved into the deferred slot below.
  auto client = scope.session.client;
  auto workspace_id = message.workspace_id;
  auto conversation_id = message.target;
  auto cache = std::move(state.dm_participants);
  // The loop state keeps a usable, empty cache while the real one is out with the lookup;
  // resume_deferred_dm puts the real one back over it.
  state.dm_participants = vossmere::dm_participants_cache_new();
  // Holds its own copies of the scope's values, because deliver_service_message returns before the
  // lookup ends and the caller's scope may be gone by then. There is a single slot, so a second
  // lookup must not begin until resume_deferred_dm has emptied it.
  state.deferred_dm = DeferredDmDelivery{scope.workspace_id, scope.workspace_alias, scope.session,
                                         std::move(message), std::move(display_target)};
  run_beside_loop<DmLookup>(ex, state.finished_calls,
                            look_up_dm(std::move(cache), std::move(client), std::move(workspace_id),
                                       std::move(conversation_id)),
                            resume_deferred_dm);
}

}  // namespace

asio::awaitable<void> deliver_service_message(BrokerLoopState& state, const ServiceEventScope& scope,
                                              service::InboundTrellanEvent message,
                                              std::optional<std::string> raw_channel) {
  const std::string_view kind = vossmere::inbound_event_kind_name(message.kind);
  log::info(kServiceEventsTarget, "mapped inbound WS event",
            {log::field("from", message.from), log::field("target", message.target), log::field("kind", kind),
             log::field("event_id", message.event_id), log::field("text_len", message.text.size())});

  // Event ids are compared per workspace: event "e7" in workspace "w1" is stored as "w1:e7" and
  // does not clash with "e7" in "w2". The key is recorded before the echo check, so a repeat of a
  // dropped echo ends here too.
  if (!state.dedup.insert_if_new(message.workspace_id + ":" + message.event_id, DedupCache::Clock::now())) {
    log::info(kServiceEventsTarget, "dropping duplicate event",
              {log::field("event_id", message.event_id), log::field("workspace_id", message.workspace_id)});
    co_return;
  }

  const auto& self_names = scope.session.self_names;
  // Worked out before the echo check, which takes it into account along with the sender's name and
  // agent id.
  const bool local_target = names_local_target(state, message);
  if (requests::filter_self_echo(message, self_names, scope.session.self_agent_ids, local_target)) {
    // Copied and sorted for the log line only, to list the names in a steady order.
    std::vector<std::string> names(self_names.begin(), self_names.end());
    std::sort(names.begin(), names.end());
    log::info(kServiceEventsTarget, "skipping self-echo in broker loop",
              {log::field("from", message.from), log::field("sender_agent_id", message.agent_id.value_or("")),
               log::field("self_names", names)});
    co_return;
  }

  // Placed after both drops, so repeats and the broker's own echoes are not counted.
  if (state.telemetry)
    telemetry::track_event(*state.telemetry, telemetry::MessageSend{is_channel_target(message.target),
                                                                    message.thread_id.has_value()});

  const auto views = route_views(state.workers);
  auto route = requests::resolve_delivery_targets(message, views);
  std::string display_target = route.to;
  // Replaces the bare "thread" with the channel the reply was posted in, adding the '#' if it is
  // missing: "general" and "#general" both give "#general". Recipients are already chosen and do
  // not change.
  if (message.kind == vossmere::InboundEventKind::ThreadReply && display_target == "thread" && raw_channel) {
    display_target = is_channel_target(*raw_channel) ? *raw_channel : "#" + *raw_channel;
    log::info(kServiceEventsTarget, "overriding thread reply display_target with raw WS channel",
              {log::field("original_target", "thread"), log::field("resolved_target", display_target)});
  }
  if (is_channel_target(message.target))
    log::info(kServiceEventsTarget, "channel delivery targets",
              {log::field("channel", message.target), log::field("from", message.from),
               log::field("target_count", route.recipients.size()),
               log::field("targets", route.recipients)});
  else
    log::info(kServiceEventsTarget, "direct message routing",
              {log::field("target", message.target), log::field("from", message.from),
               log::field("kind", kind), log::field("direct_targets", route.recipients)});

  // The participants are needed before recipients can be chosen, so this call ends here without
  // delivering; resume_deferred_dm takes over when the lookup is back.
  if (route.needs_dm_resolution) {
    log::info(kServiceEventsTarget, "resolving DM participants",
              {log::field("conversation_id", message.target)});
    auto ex = co_await asio::this_coro::executor;
    // The message is moved away here, so nothing after this may read it.
    start_dm_lookup(ex, state, scope, std::move(message), std::move(display_target));
    co_return;
  }
  // Awaited in place, which keeps the message, the route and the scope alive for the references
  // finish_delivery holds.
  auto finishing = finish_delivery(state, scope.session, message, route.recipients, display_target);
  co_await std::move(finishing);
}

namespace {

// Requires a filled deferred slot, as start_dm_lookup leaves it; the slot is read without a check.
asio::awaitable<void> resume_deferred_dm(BrokerLoopState& state, DmLookup found) {
  DeferredDmDelivery deferred = std::move(*state.deferred_dm);
  // Moving the value out leaves the optional engaged, so it is emptied explicitly. This happens
  // before any suspension, which frees the slot for another lookup.
  state.deferred_dm.reset();
  state.dm_participants = std::move(found.cache);
  const std::vector<std::string> participants = std::move(found.participants);
  const auto& message = deferred.message;
  log::info(kServiceEventsTarget, "resolved DM participants", {log::field("participants", participants)});
  std::string display_target = std::move(deferred.display_target);
  // Shows the DM under the first participant who is not the sender, ignoring case: with
  // participants "Ann" and "bob" and a message from "ann", the target becomes "bob". If there is
  // no such participant, the target stored before the lookup stays.
  for (const auto& p : participants) {
    if (!names_equal_ignore_case(p, message.from)) {
      display_target = p;
      break;
    }
  }
  // The workers as they are now: some may have come or gone during the lookup.
  const auto views = route_views(state.workers);
  auto recipients = requests::participant_recipients(views, participants, message.from, message.workspace_id);
  log::info(kServiceEventsTarget, "DM participant-based routing targets",
            {log::field("dm_targets", recipients)});
  // Uses the session copy saved when the lookup began, not the workspace's current one.
  auto finishing = finish_delivery(state, deferred.session, message, recipients, display_target);
  co_await std::move(finishing);
}

}  // namespace

}  // namespace atb::runtime
