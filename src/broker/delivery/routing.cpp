/*
 * Works out which local workers an inbound message goes to, and whether the message is the
 * broker's own echo. resolve_delivery_targets picks one of three paths from the form of the target
 * and, for threads, the event kind: the channel's members, all eligible workers, or workers
 * addressed by name. Each recipient list passes through candidate, which leaves out the sender and
 * workers bound to another workspace. No state is kept between calls, and names are copied out of
 * the borrowed views, so a result may outlive them.
 */
#include "broker/delivery/routing.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "broker/protocol/record_utils.hpp"
#include "broker/types/message_target.hpp"
#include "broker/util/main_helpers.hpp"
#include "common/log.hpp"
#include "common/unicode.hpp"

namespace atb::requests {

namespace {

constexpr std::string_view kTarget = "trellan_broker::routing";
// Logged under the key "target", so the message's own target has to go under another key:
// target_field, channel or to.
constexpr std::string_view kField = "broker::routing";

// A workspace missing on either side matches: a worker bound to "w1" is passed over for a message
// of "w2", while a worker without a workspace is eligible for both. Workspace ids are compared
// exactly, names without regard to case.
bool candidate(const WorkerRouteView& view, std::string_view from,
               const std::optional<std::string>& workspace) {
  if (names_equal_ignore_case(view.name, from)) return false;
  return !workspace || !view.workspace_id || *view.workspace_id == *workspace;
}

std::vector<std::string> direct_recipients(const std::vector<WorkerRouteView>& workers,
                                           std::string_view target, std::string_view from,
                                           const std::optional<std::string>& workspace) {
  auto trimmed = unicode::trim(target);
  std::vector<std::string> out;
  for (const auto& view : workers) {
    if (!candidate(view, from, workspace)) continue;
    // The "@" is optional. For the target " @Ada " the trimmed "@Ada" fails the first comparison,
    // and a worker named "ada" matches the second one through "Ada".
    bool named =
        names_equal_ignore_case(view.name, trimmed) ||
        (!trimmed.empty() && trimmed.front() == '@' && names_equal_ignore_case(view.name, trimmed.substr(1)));
    if (named) out.emplace_back(view.name);
  }
  return out;
}

std::string_view kind_name(vossmere::InboundEventKind kind) {
  switch (kind) {
    case vossmere::InboundEventKind::MessageCreated:
      return "MessageCreated";
    case vossmere::InboundEventKind::DmReceived:
      return "DmReceived";
    case vossmere::InboundEventKind::ThreadReply:
      return "ThreadReply";
    case vossmere::InboundEventKind::GroupDmReceived:
      return "GroupDmReceived";
    case vossmere::InboundEventKind::Presence:
      return "Presence";
    case vossmere::InboundEventKind::ReactionReceived:
      return "ReactionReceived";
  }
  return "Unknown";
}

}  // namespace

bool filter_self_echo(const service::InboundTrellanEvent& message, const NameSet& self_names,
                      const NameSet& self_agent_ids, bool local_target) {
  // Either identity is enough. Both are exact set lookups, so a sender name that differs only in
  // case does not count as own here, although candidate would treat it as equal.
  bool own = (!self_names.empty() && self_names.count(message.from)) ||
             (message.agent_id && !self_agent_ids.empty() && self_agent_ids.count(*message.agent_id));
  if (!own) return false;
  if (local_target) {
    log::debug(kTarget, "self-echo allowed \u2014 local target detected",
               {log::field("target", kField), log::field("from", message.from),
                log::field("target_field", message.target)});
    return false;
  }
  log::debug(kTarget, "filtering self-echo",
             {log::field("target", kField), log::field("from", message.from),
              log::field("event_id", message.event_id)});
  return true;
}

std::vector<std::string> channel_recipients(const std::vector<WorkerRouteView>& workers,
                                            std::string_view channel, std::string_view from,
                                            const std::optional<std::string>& workspace_id) {
  std::vector<std::string> out;
  for (const auto& view : workers) {
    if (!candidate(view, from, workspace_id)) continue;
    // One match settles a worker, so it is listed once even if several of its channel entries name
    // the same channel.
    if (std::any_of(view.channels.begin(), view.channels.end(),
                    [&](const std::string& joined) { return protocol::same_channel_name(joined, channel); }))
      out.emplace_back(view.name);
  }
  return out;
}

std::vector<std::string> participant_recipients(const std::vector<WorkerRouteView>& workers,
                                                const std::vector<std::string>& participants,
                                                std::string_view from,
                                                const std::optional<std::string>& workspace_id) {
  std::vector<std::string> out;
  for (const auto& view : workers) {
    if (!candidate(view, from, workspace_id)) continue;
    for (const auto& p : participants) {
      if (names_equal_ignore_case(view.name, p)) {
        out.emplace_back(view.name);
        // Keeps the worker to one entry when participants repeat: with "Ada" and "ada" listed,
        // worker "ada" would otherwise receive the message twice.
        break;
      }
    }
  }
  return out;
}

DeliveryRoute resolve_delivery_targets(const service::InboundTrellanEvent& message,
                                       const std::vector<WorkerRouteView>& workers) {
  using vossmere::InboundEventKind;
  const std::optional<std::string> workspace = message.workspace_id;
  const auto form = types::parse_target_prefix(message.target);
  DeliveryRoute route{message.workspace_id, {}, message.target, false};
  // The form is tested before the kind, so a ThreadReply addressed to a channel goes to that
  // channel's members and not to everyone.
  if (form == types::MessageTargetForm::ChannelTarget) {
    route.recipients = channel_recipients(workers, message.target, message.from, workspace);
    log::debug(kTarget, "resolved channel delivery",
               {log::field("target", kField), log::field("from", message.from),
                log::field("channel", message.target), log::field("workspace_id", message.workspace_id),
                log::field("recipients", route.recipients)});
    return route;
  }
  if (message.kind == InboundEventKind::ThreadReply && form == types::MessageTargetForm::ThreadTarget) {
    // Thread membership is not consulted: the reply goes to each worker of a matching workspace
    // except the sender.
    for (const auto& view : workers)
      if (candidate(view, message.from, workspace)) route.recipients.emplace_back(view.name);
    route.to = "thread";
    log::debug(kTarget, "resolved thread reply broadcast",
               {log::field("target", kField), log::field("from", message.from),
                log::field("workspace_id", message.workspace_id),
                log::field("recipients", route.recipients)});
    return route;
  }
  route.recipients = direct_recipients(workers, message.target, message.from, workspace);
  bool dm = message.kind == InboundEventKind::DmReceived || message.kind == InboundEventKind::GroupDmReceived;
  // True only for the two DM kinds with nobody found: a DmReceived whose target names no eligible
  // worker sets it, a MessageCreated with the same target just ends with an empty list.
  route.needs_dm_resolution = dm && route.recipients.empty();
  log::debug(
      kTarget, "resolved direct/DM delivery",
      {log::field("target", kField), log::field("from", message.from), log::field("to", message.target),
       log::field("kind", kind_name(message.kind)), log::field("workspace_id", message.workspace_id),
       log::field("recipients", route.recipients),
       log::field("needs_dm_resolution", route.needs_dm_resolution)});
  return route;
}

std::string resolve_case_insensitive(std::string_view name, const NameSet& names,
                                     std::string_view canonical) {
  // The result is canonical, not the member that matched: "BROKER" against a set holding "Broker"
  // with canonical "relay" gives "relay". The set's iteration order therefore cannot change the
  // answer.
  for (const auto& member : names)
    if (names_equal_ignore_case(name, member)) return std::string(canonical);
  return std::string(name);
}

}  // namespace atb::requests
