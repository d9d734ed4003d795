/*
 * Ties the event structs to their wire keys through constexpr json_record and json_enum overloads.
 * The pointer parameter is unnamed and serves only to select the overload by type. Where several
 * events share a shape, a template holds the field list and the overloads supply the type and its
 * name. A nested payload has its own overload, chosen by the type of the bound member. Array-form
 * events carry no keys, so the order of the fields is part of the format and must not be changed
 * casually.
 */
#pragma once
// Descriptions of every stream payload record for the record engine. The
// payloads are read from buffered content: record_from_json_value<T>(value,
// ValueDialect::buffered).

#include <string_view>

#include "json/json.hpp"
#include "vossmere/events/ws_event.hpp"
#include "vossmere/wire/wire_records.hpp"

namespace vossmere {

// The table has a single entry, so "completed" is the only name this status has; "failed" belongs
// to the other enum.
constexpr auto json_enum(const ActionCompletedStatus*) {
  return atb::json::enumeration<ActionCompletedStatus>({{ActionCompletedStatus::Completed, "completed"}});
}

// Kept as a separate type from the completed status so that the event type alone decides which
// name is valid.
constexpr auto json_enum(const ActionFailedStatus*) {
  return atb::json::enumeration<ActionFailedStatus>({{ActionFailedStatus::Failed, "failed"}});
}

// Pong and Unknown keep nothing: every member is skipped, and in the array
// form nothing may follow the tag.
constexpr auto json_record(const PongEvent*) {
  return atb::json::record<PongEvent>("PongEvent");
}
// A record is needed even without fields, because dispatch in ws_event.cpp instantiates a reader
// for every alternative of WsEvent.
constexpr auto json_record(const UnknownEvent*) {
  return atb::json::record<UnknownEvent>("UnknownEvent");
}

constexpr auto json_record(const MessageEventPayload*) {
  using atb::json::field;
  using R = MessageEventPayload;
  // The sender's id and the injection mode may be left out, and both members are optional to show
  // it. attachments is bound without defaulted().
  return atb::json::record<R>(
      "MessageEventPayload", field("id", &R::id), field("agent_id", &R::agent_id).defaulted(),
      field("agent_name", &R::agent_name), field("text", &R::text), field("attachments", &R::attachments),
      field("injection_mode", &R::injection_mode).defaulted());
}

// New and edited channel messages: the channel and the message record.
template <class R>
constexpr auto channel_message_record(std::string_view name) {
  using atb::json::field;
  // R must have members called channel and message. The type of message differs between users of
  // this template, and that type selects the nested record.
  return atb::json::record<R>(name, field("channel", &R::channel), field("message", &R::message));
}
constexpr auto json_record(const MessageCreatedEvent*) {
  return channel_message_record<MessageCreatedEvent>("MessageCreatedEvent");
}

// Edited messages and thread replies carry the same four fields.
template <class R>
constexpr auto edited_message_record(std::string_view name) {
  using atb::json::field;
  // Works for any R with these four members. The payload types stay distinct although their fields
  // match, so one can gain a field without the other, at the price of leaving this shared list.
  return atb::json::record<R>(name, field("id", &R::id), field("agent_id", &R::agent_id).defaulted(),
                              field("agent_name", &R::agent_name), field("text", &R::text));
}
constexpr auto json_record(const MessageUpdatedPayload*) {
  return edited_message_record<MessageUpdatedPayload>("MessageUpdatedPayload");
}
constexpr auto json_record(const ThreadReplyPayload*) {
  return edited_message_record<ThreadReplyPayload>("ThreadReplyPayload");
}

// Here message is a MessageUpdatedPayload, so an edit carries neither attachments nor an injection
// mode.
constexpr auto json_record(const MessageUpdatedEvent*) {
  return channel_message_record<MessageUpdatedEvent>("MessageUpdatedEvent");
}

constexpr auto json_record(const ThreadReplyEvent*) {
  using atb::json::field;
  using R = ThreadReplyEvent;
  // Written out because parent_id sits between the other two and channel may be absent, which
  // channel_message_record does not allow for. A reply without channel leaves that member empty.
  return atb::json::record<R>("ThreadReplyEvent", field("channel", &R::channel).defaulted(),
                              field("parent_id", &R::parent_id), field("message", &R::message));
}

constexpr auto json_record(const DmEventPayload*) {
  using atb::json::field;
  using R = DmEventPayload;
  // Unlike in channel messages, agent_id is a plain string without defaulted(), so a direct
  // message has to name its sender's id. The injection mode may still be left out.
  return atb::json::record<R>("DmEventPayload", field("id", &R::id), field("agent_id", &R::agent_id),
                              field("agent_name", &R::agent_name), field("text", &R::text),
                              field("injection_mode", &R::injection_mode).defaulted());
}

// Direct and group messages share this layout, keyed by conversation_id instead of a channel. Once
// decoded, only the event type tells them apart.
template <class R>
constexpr auto dm_event_record(std::string_view name) {
  using atb::json::field;
  return atb::json::record<R>(name, field("conversation_id", &R::conversation_id),
                              field("message", &R::message));
}
constexpr auto json_record(const DmReceivedEvent*) {
  return dm_event_record<DmReceivedEvent>("DmReceivedEvent");
}
constexpr auto json_record(const GroupDmReceivedEvent*) {
  return dm_event_record<GroupDmReceivedEvent>("GroupDmReceivedEvent");
}

template <class R>
constexpr auto reaction_event_record(std::string_view name) {
  using atb::json::field;
  // An added and a removed reaction hold the same three strings, so code handling them must go by
  // the event type to know which change took place.
  return atb::json::record<R>(name, field("message_id", &R::message_id), field("emoji", &R::emoji),
                              field("agent_name", &R::agent_name));
}
constexpr auto json_record(const ReactionAddedEvent*) {
  return reaction_event_record<ReactionAddedEvent>("ReactionAddedEvent");
}
constexpr auto json_record(const ReactionRemovedEvent*) {
  return reaction_event_record<ReactionRemovedEvent>("ReactionRemovedEvent");
}

constexpr auto json_record(const MessageReadEvent*) {
  using atb::json::field;
  using R = MessageReadEvent;
  // read_at is bound as text; no time is parsed or checked at this point.
  return atb::json::record<R>("MessageReadEvent", field("message_id", &R::message_id),
                              field("agent_name", &R::agent_name), field("read_at", &R::read_at));
}

constexpr auto json_record(const AgentEventPayload*) {
  using atb::json::field;
  return atb::json::record<AgentEventPayload>("AgentEventPayload", field("name", &AgentEventPayload::name));
}

constexpr auto json_record(const AgentSpawnRequestedPayload*) {
  using atb::json::field;
  using R = AgentSpawnRequestedPayload;
  // For task, defaulted() covers an absent key and null_as_default() covers null; the member is a
  // plain string and could not hold null otherwise. With only name and cli given, task is empty,
  // channel has no value and already_existed is false.
  return atb::json::record<R>("AgentSpawnRequestedPayload", field("name", &R::name), field("cli", &R::cli),
                              field("task", &R::task).defaulted().null_as_default(),
                              field("channel", &R::channel).defaulted(),
                              field("already_existed", &R::already_existed).defaulted());
}

constexpr auto json_record(const ChannelEventPayload*) {
  using atb::json::field;
  using R = ChannelEventPayload;
  // topic is optional in the struct but bound without defaulted(), unlike channel in the spawn
  // payload above.
  return atb::json::record<R>("ChannelEventPayload", field("name", &R::name), field("topic", &R::topic));
}

constexpr auto json_record(const ChannelArchivedPayload*) {
  using atb::json::field;
  // A separate record from ChannelEventPayload because an archived channel is described by its
  // name alone, with no topic.
  return atb::json::record<ChannelArchivedPayload>("ChannelArchivedPayload",
                                                   field("name", &ChannelArchivedPayload::name));
}

// The events that carry one agent or one channel record and nothing else.
template <class R>
constexpr auto agent_event_record(std::string_view name) {
  // The nested record follows from the type of R::agent, so the same line serves both the
  // name-only payload and the larger spawn payload.
  return atb::json::record<R>(name, atb::json::field("agent", &R::agent));
}
constexpr auto json_record(const AgentOnlineEvent*) {
  return agent_event_record<AgentOnlineEvent>("AgentOnlineEvent");
}
constexpr auto json_record(const AgentOfflineEvent*) {
  return agent_event_record<AgentOfflineEvent>("AgentOfflineEvent");
}
// Behind the same agent key lies AgentSpawnRequestedPayload here, with the command, task and
// channel settings.
constexpr auto json_record(const AgentSpawnRequestedEvent*) {
  return agent_event_record<AgentSpawnRequestedEvent>("AgentSpawnRequestedEvent");
}

template <class R>
constexpr auto channel_event_record(std::string_view name) {
  // The channel key holds a nested record here, not the plain channel name that message and
  // membership events use.
  return atb::json::record<R>(name, atb::json::field("channel", &R::channel));
}
constexpr auto json_record(const ChannelCreatedEvent*) {
  return channel_event_record<ChannelCreatedEvent>("ChannelCreatedEvent");
}
constexpr auto json_record(const ChannelUpdatedEvent*) {
  return channel_event_record<ChannelUpdatedEvent>("ChannelUpdatedEvent");
}
constexpr auto json_record(const ChannelArchivedEvent*) {
  return channel_event_record<ChannelArchivedEvent>("ChannelArchivedEvent");
}

constexpr auto json_record(const AgentReleaseRequestedEvent*) {
  using atb::json::field;
  using R = AgentReleaseRequestedEvent;
  // Does not use agent_event_record, since reason and deleted sit beside the agent record and not
  // inside it. Neither of them is marked defaulted().
  return atb::json::record<R>("AgentReleaseRequestedEvent", field("agent", &R::agent),
                              field("reason", &R::reason), field("deleted", &R::deleted));
}

template <class R>
constexpr auto member_event_record(std::string_view name) {
  using atb::json::field;
  // Both members are plain strings, so channel is a name and not a nested record as in the channel
  // events above.
  return atb::json::record<R>(name, field("channel", &R::channel), field("agent_name", &R::agent_name));
}
constexpr auto json_record(const MemberJoinedEvent*) {
  return member_event_record<MemberJoinedEvent>("MemberJoinedEvent");
}
constexpr auto json_record(const MemberLeftEvent*) {
  return member_event_record<MemberLeftEvent>("MemberLeftEvent");
}

constexpr auto json_record(const FileEventPayload*) {
  using atb::json::field;
  using R = FileEventPayload;
  return atb::json::record<R>("FileEventPayload", field("file_id", &R::file_id),
                              field("filename", &R::filename), field("uploaded_by", &R::uploaded_by));
}

constexpr auto json_record(const FileUploadedEvent*) {
  return atb::json::record<FileUploadedEvent>("FileUploadedEvent",
                                              atb::json::field("file", &FileUploadedEvent::file));
}

constexpr auto json_record(const WebhookMessagePayload*) {
  using atb::json::field;
  using R = WebhookMessagePayload;
  // source is the one optional member; id and text are plain strings.
  return atb::json::record<R>("WebhookMessagePayload", field("id", &R::id), field("text", &R::text),
                              field("source", &R::source));
}

constexpr auto json_record(const WebhookReceivedEvent*) {
  using atb::json::field;
  using R = WebhookReceivedEvent;
  // webhook_id comes first, so the shared channel and message template does not fit, even though
  // both of those keys appear.
  return atb::json::record<R>("WebhookReceivedEvent", field("webhook_id", &R::webhook_id),
                              field("channel", &R::channel), field("message", &R::message));
}

constexpr auto json_record(const CommandInvokedEvent*) {
  using atb::json::field;
  using R = CommandInvokedEvent;
  // args holds text and parameters holds a JSON object. They are independent optional members, and
  // nothing here requires one or excludes the other.
  return atb::json::record<R>("CommandInvokedEvent", field("command", &R::command),
                              field("channel", &R::channel), field("invoked_by", &R::invoked_by),
                              field("handler_agent_id", &R::handler_agent_id), field("args", &R::args),
                              field("parameters", &R::parameters));
}

constexpr auto json_record(const ActionInvokedEvent*) {
  using atb::json::field;
  using R = ActionInvokedEvent;
  // invocation_id also appears in the completed and failed events, which lets a result be matched
  // to its invocation.
  return atb::json::record<R>("ActionInvokedEvent", field("invocation_id", &R::invocation_id),
                              field("action_name", &R::action_name), field("caller_name", &R::caller_name),
                              field("handler_agent_id", &R::handler_agent_id));
}

// Completed and failed actions differ only in the one status each accepts.
template <class R>
constexpr auto action_result_record(std::string_view name) {
  using atb::json::field;
  // The type of R::status picks the enumeration and with it the one accepted name. output and
  // error may both be left out, and neither is tied to the status here, so readers must test each
  // before use.
  return atb::json::record<R>(name, field("invocation_id", &R::invocation_id),
                              field("action_name", &R::action_name), field("status", &R::status),
                              field("output", &R::output).defaulted(), field("error", &R::error).defaulted());
}
constexpr auto json_record(const ActionCompletedEvent*) {
  return action_result_record<ActionCompletedEvent>("ActionCompletedEvent");
}
constexpr auto json_record(const ActionFailedEvent*) {
  return action_result_record<ActionFailedEvent>("ActionFailedEvent");
}

}  // namespace vossmere
