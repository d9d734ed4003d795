#include "vossmere/events/ws_event.hpp"

#include "vossmere/events/event_records.hpp"

namespace vossmere {
namespace content {

Decoded<ActionCompletedStatus> CompletedStatus::read(JsonValue&& v) {
  auto index = read_enum_index(std::move(v), {"completed"});
  if (!index.ok()) return std::move(index).error();
  return ActionCompletedStatus::Completed;
}

Decoded<ActionFailedStatus> FailedStatus::read(JsonValue&& v) {
  auto index = read_enum_index(std::move(v), {"failed"});
  if (!index.ok()) return std::move(index).error();
  return ActionFailedStatus::Failed;
}

}  // namespace content

namespace {

template <class Payload>
atb::Result<WsEvent> payload_event(JsonValue&& content) {
  auto payload = content::read_record<Payload>(std::move(content));
  if (!payload.ok()) return std::move(payload).error();
  return WsEvent(std::in_place_type<Payload>, std::move(payload).value());
}

// Pong and Unknown carry nothing; in the array form nothing may follow the tag.
template <class Event>
atb::Result<WsEvent> empty_event(const JsonValue& content) {
  if (content.is_array() && !content.empty()) return content::invalid_length(content.size(), content::in_sequence(0));
  return WsEvent(std::in_place_type<Event>);
}

atb::Result<WsEvent> dispatch(WsEventType type, JsonValue&& content) {
  using T = WsEventType;
  switch (type) {
    case T::MessageCreated: return payload_event<MessageCreatedEvent>(std::move(content));
    case T::MessageUpdated: return payload_event<MessageUpdatedEvent>(std::move(content));
    case T::ThreadReply: return payload_event<ThreadReplyEvent>(std::move(content));
    case T::ReactionAdded: return payload_event<ReactionAddedEvent>(std::move(content));
    case T::ReactionRemoved: return payload_event<ReactionRemovedEvent>(std::move(content));
    case T::DmReceived: return payload_event<DmReceivedEvent>(std::move(content));
    case T::GroupDmReceived: return payload_event<GroupDmReceivedEvent>(std::move(content));
    case T::AgentOnline: return payload_event<AgentOnlineEvent>(std::move(content));
    case T::AgentOffline: return payload_event<AgentOfflineEvent>(std::move(content));
    case T::AgentSpawnRequested: return payload_event<AgentSpawnRequestedEvent>(std::move(content));
    case T::AgentReleaseRequested: return payload_event<AgentReleaseRequestedEvent>(std::move(content));
    case T::ChannelCreated: return payload_event<ChannelCreatedEvent>(std::move(content));
    case T::ChannelUpdated: return payload_event<ChannelUpdatedEvent>(std::move(content));
    case T::ChannelArchived: return payload_event<ChannelArchivedEvent>(std::move(content));
    case T::MemberJoined: return payload_event<MemberJoinedEvent>(std::move(content));
    case T::MemberLeft: return payload_event<MemberLeftEvent>(std::move(content));
    case T::MessageRead: return payload_event<MessageReadEvent>(std::move(content));
    case T::FileUploaded: return payload_event<FileUploadedEvent>(std::move(content));
    case T::WebhookReceived: return payload_event<WebhookReceivedEvent>(std::move(content));
    case T::CommandInvoked: return payload_event<CommandInvokedEvent>(std::move(content));
    case T::ActionInvoked: return payload_event<ActionInvokedEvent>(std::move(content));
    case T::ActionCompleted: return payload_event<ActionCompletedEvent>(std::move(content));
    case T::ActionFailed: return payload_event<ActionFailedEvent>(std::move(content));
    case T::Pong: return empty_event<PongEvent>(content);
    case T::Unknown: break;
  }
  return empty_event<UnknownEvent>(content);
}

atb::Error tag_not_text(const JsonValue& tag) { return content::invalid_type(tag, "variant identifier"); }

}  // namespace

atb::Result<WsEvent> read_ws_event(JsonValue event) {
  if (event.is_object()) {
    auto& members = event.get_ref<JsonObject&>();
    auto tag = members.find("type");
    if (tag == members.end()) return content::missing_field("type");
    if (!tag->second.is_string()) return tag_not_text(tag->second);
    const WsEventType type = ws_event_type_from_str(tag->second.get_ref<const std::string&>());
    members.erase(tag);
    return dispatch(type, std::move(event));
  }
  if (event.is_array()) {
    auto& elements = event.get_ref<JsonValue::array_t&>();
    if (elements.empty()) return content::missing_field("type");
    if (!elements.front().is_string()) return tag_not_text(elements.front());
    const WsEventType type = ws_event_type_from_str(elements.front().get_ref<const std::string&>());
    elements.erase(elements.begin());
    return dispatch(type, std::move(event));
  }
  return content::invalid_type(event, "internally tagged enum WsEvent");
}

}  // namespace vossmere
