#pragma once
// The typed event of the service's stream, tagged by its "type" member.

#include <string_view>
#include <variant>

#include "common/error.hpp"
#include "vossmere/wire/json_types.hpp"

#include "vossmere/events/agent_events.hpp"
#include "vossmere/events/integration_events.hpp"
#include "vossmere/events/message_events.hpp"

namespace vossmere {

struct PongEvent {};
// A type that names none of the known events; keeps nothing of the event.
struct UnknownEvent {};

// The alternatives stand in the order of the tag table.
using WsEvent =
    std::variant<MessageCreatedEvent, MessageUpdatedEvent, ThreadReplyEvent, ReactionAddedEvent,
                 ReactionRemovedEvent, DmReceivedEvent, GroupDmReceivedEvent, AgentOnlineEvent,
                 AgentOfflineEvent, AgentSpawnRequestedEvent, AgentReleaseRequestedEvent, ChannelCreatedEvent,
                 ChannelUpdatedEvent, ChannelArchivedEvent, MemberJoinedEvent, MemberLeftEvent,
                 MessageReadEvent, FileUploadedEvent, WebhookReceivedEvent, CommandInvokedEvent,
                 ActionInvokedEvent, ActionCompletedEvent, ActionFailedEvent, PongEvent, UnknownEvent>;

enum class WsEventType {
  MessageCreated,
  MessageUpdated,
  ThreadReply,
  ReactionAdded,
  ReactionRemoved,
  DmReceived,
  GroupDmReceived,
  AgentOnline,
  AgentOffline,
  AgentSpawnRequested,
  AgentReleaseRequested,
  ChannelCreated,
  ChannelUpdated,
  ChannelArchived,
  MemberJoined,
  MemberLeft,
  MessageRead,
  FileUploaded,
  WebhookReceived,
  CommandInvoked,
  ActionInvoked,
  ActionCompleted,
  ActionFailed,
  Pong,
  Unknown,
};

// Never fails: a text that names no event gives Unknown.
WsEventType ws_event_type_from_str(std::string_view tag);

// Decodes one parsed event, consuming it. A known type whose payload fails
// is an error, never Unknown. Errors carry a message only.
atb::Result<WsEvent> read_ws_event(JsonValue event);

}  // namespace vossmere
