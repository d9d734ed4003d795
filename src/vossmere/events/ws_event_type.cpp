/*
 * Turns the tag text of an event into its enumerator by switching on the text's length and then
 * comparing it with the few names that long. A length with no names, or a text equal to none of
 * them, ends in Unknown. The rows are written in place, so a new event needs a row here as well as
 * its enumerator in the header.
 */
#include "vossmere/events/ws_event.hpp"

#include <array>
#include <utility>

namespace vossmere {
namespace {

using Entry = std::pair<std::string_view, WsEventType>;

// The tags grouped by length, so that a tag is compared only with names of its own length.
template <std::size_t N>
WsEventType match(std::string_view tag, const std::array<Entry, N>& entries) {
  for (const auto& [name, type] : entries) {
    if (tag == name) return type;
  }
  return WsEventType::Unknown;
}

}  // namespace

// A row must stand under the case for its exact character count, or its tag is never found.
// "dm.received" has 11 characters and is compared with two names; "Pong" reaches case 4 but gives
// Unknown, because the comparison is case-sensitive.
WsEventType ws_event_type_from_str(std::string_view tag) {
  using T = WsEventType;
  switch (tag.size()) {
    case 4:
      // The number given to match is the row count: too small does not compile, and too large adds
      // rows with an empty name, which no tag of this length equals.
      return match<1>(tag, {{{"pong", T::Pong}}});
    case 11:
      return match<2>(tag, {{{"dm.received", T::DmReceived}, {"member.left", T::MemberLeft}}});
    case 12:
      return match<3>(tag, {{{"thread.reply", T::ThreadReply},
                             {"agent.online", T::AgentOnline},
                             {"message.read", T::MessageRead}}});
    case 13:
      return match<4>(tag, {{{"agent.offline", T::AgentOffline},
                             {"member.joined", T::MemberJoined},
                             {"file.uploaded", T::FileUploaded},
                             {"action.failed", T::ActionFailed}}});
    case 14:
      return match<2>(tag, {{{"reaction.added", T::ReactionAdded}, {"action.invoked", T::ActionInvoked}}});
    case 15:
      return match<5>(tag, {{{"message.created", T::MessageCreated},
                             {"message.updated", T::MessageUpdated},
                             {"channel.created", T::ChannelCreated},
                             {"channel.updated", T::ChannelUpdated},
                             {"command.invoked", T::CommandInvoked}}});
    case 16:
      return match<4>(tag, {{{"reaction.removed", T::ReactionRemoved},
                             {"channel.archived", T::ChannelArchived},
                             {"webhook.received", T::WebhookReceived},
                             {"action.completed", T::ActionCompleted}}});
    case 17:
      return match<1>(tag, {{{"group_dm.received", T::GroupDmReceived}}});
    case 21:
      return match<1>(tag, {{{"agent.spawn_requested", T::AgentSpawnRequested}}});
    case 23:
      return match<1>(tag, {{{"agent.release_requested", T::AgentReleaseRequested}}});
    default:
      break;
  }
  return T::Unknown;
}

}  // namespace vossmere
