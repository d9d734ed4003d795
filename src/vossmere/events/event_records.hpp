#pragma once
// Field descriptions of every stream payload record, for the content reader.

#include "vossmere/events/content_reader.hpp"
#include "vossmere/events/ws_event.hpp"
#include "vossmere/wire/message.hpp"

namespace vossmere::content {

constexpr Presence kRequired = Presence::Required;
constexpr Presence kOptional = Presence::Optional;
constexpr Presence kDefaulted = Presence::Defaulted;

struct CompletedStatus {
  using value_type = ActionCompletedStatus;
  static Decoded<value_type> read(JsonValue&& v);
};
struct FailedStatus {
  using value_type = ActionFailedStatus;
  static Decoded<value_type> read(JsonValue&& v);
};

// One record: its type name and its fields in declaration order.
#define ATB_RECORD(Type, ...)                          \
  template <>                                          \
  struct Record<Type> {                                \
    static constexpr std::string_view name = #Type;    \
    static constexpr auto fields = std::tuple{__VA_ARGS__}; \
  };

ATB_RECORD(FileAttachment,
           field<Text>("file_id", &FileAttachment::file_id, kRequired),
           field<Text>("filename", &FileAttachment::filename, kRequired),
           field<Text>("content_type", &FileAttachment::content_type, kRequired, "contentType"),
           field<I64>("size_bytes", &FileAttachment::size_bytes, kRequired, "size"))

ATB_RECORD(MessageEventPayload,
           field<Text>("id", &MessageEventPayload::id, kRequired),
           field<OptionalText>("agent_id", &MessageEventPayload::agent_id, kDefaulted),
           field<Text>("agent_name", &MessageEventPayload::agent_name, kRequired),
           field<Text>("text", &MessageEventPayload::text, kRequired),
           field<ListOf<RecordOf<FileAttachment>>>("attachments", &MessageEventPayload::attachments, kRequired),
           field<OptionalInjectionMode>("injection_mode", &MessageEventPayload::injection_mode, kDefaulted))

ATB_RECORD(MessageCreatedEvent,
           field<Text>("channel", &MessageCreatedEvent::channel, kRequired),
           field<RecordOf<MessageEventPayload>>("message", &MessageCreatedEvent::message, kRequired))

// The payloads of edited messages and thread replies share one shape.
#define ATB_EDITED_PAYLOAD(Type)                                                     \
  ATB_RECORD(Type,                                          \
      field<Text>("id", &Type::id, kRequired),                                       \
      field<OptionalText>("agent_id", &Type::agent_id, kDefaulted),                  \
      field<Text>("agent_name", &Type::agent_name, kRequired),                       \
      field<Text>("text", &Type::text, kRequired))
ATB_EDITED_PAYLOAD(MessageUpdatedPayload)
ATB_EDITED_PAYLOAD(ThreadReplyPayload)
#undef ATB_EDITED_PAYLOAD

ATB_RECORD(MessageUpdatedEvent,
           field<Text>("channel", &MessageUpdatedEvent::channel, kRequired),
           field<RecordOf<MessageUpdatedPayload>>("message", &MessageUpdatedEvent::message, kRequired))

ATB_RECORD(ThreadReplyEvent,
           field<OptionalText>("channel", &ThreadReplyEvent::channel, kDefaulted),
           field<Text>("parent_id", &ThreadReplyEvent::parent_id, kRequired),
           field<RecordOf<ThreadReplyPayload>>("message", &ThreadReplyEvent::message, kRequired))

ATB_RECORD(DmEventPayload,
           field<Text>("id", &DmEventPayload::id, kRequired),
           field<Text>("agent_id", &DmEventPayload::agent_id, kRequired),
           field<Text>("agent_name", &DmEventPayload::agent_name, kRequired),
           field<Text>("text", &DmEventPayload::text, kRequired),
           field<OptionalInjectionMode>("injection_mode", &DmEventPayload::injection_mode, kDefaulted))

#define ATB_DM_EVENT(Type)                                                                 \
  ATB_RECORD(Type, field<Text>("conversation_id", &Type::conversation_id, kRequired),        \
                 field<RecordOf<DmEventPayload>>("message", &Type::message, kRequired))
ATB_DM_EVENT(DmReceivedEvent)
ATB_DM_EVENT(GroupDmReceivedEvent)
#undef ATB_DM_EVENT

#define ATB_REACTION_EVENT(Type)                                                   \
  ATB_RECORD(Type,                                        \
      field<Text>("message_id", &Type::message_id, kRequired),                     \
      field<Text>("emoji", &Type::emoji, kRequired),                               \
      field<Text>("agent_name", &Type::agent_name, kRequired))
ATB_REACTION_EVENT(ReactionAddedEvent)
ATB_REACTION_EVENT(ReactionRemovedEvent)
#undef ATB_REACTION_EVENT

ATB_RECORD(MessageReadEvent,
           field<Text>("message_id", &MessageReadEvent::message_id, kRequired),
           field<Text>("agent_name", &MessageReadEvent::agent_name, kRequired),
           field<Text>("read_at", &MessageReadEvent::read_at, kRequired))

ATB_RECORD(AgentEventPayload,
           field<Text>("name", &AgentEventPayload::name, kRequired))

ATB_RECORD(AgentSpawnRequestedPayload,
           field<Text>("name", &AgentSpawnRequestedPayload::name, kRequired),
           field<Text>("cli", &AgentSpawnRequestedPayload::cli, kRequired),
           field<TextOrEmpty>("task", &AgentSpawnRequestedPayload::task, kDefaulted),
           field<OptionalText>("channel", &AgentSpawnRequestedPayload::channel, kDefaulted),
           field<Boolean>("already_existed", &AgentSpawnRequestedPayload::already_existed, kDefaulted))

ATB_RECORD(ChannelEventPayload,
           field<Text>("name", &ChannelEventPayload::name, kRequired),
           field<OptionalText>("topic", &ChannelEventPayload::topic, kOptional))

ATB_RECORD(ChannelArchivedPayload,
           field<Text>("name", &ChannelArchivedPayload::name, kRequired))

#define ATB_AGENT_EVENT(Type, Payload) \
  ATB_RECORD(Type, field<RecordOf<Payload>>("agent", &Type::agent, kRequired))
ATB_AGENT_EVENT(AgentOnlineEvent, AgentEventPayload)
ATB_AGENT_EVENT(AgentOfflineEvent, AgentEventPayload)
ATB_AGENT_EVENT(AgentSpawnRequestedEvent, AgentSpawnRequestedPayload)
#undef ATB_AGENT_EVENT

ATB_RECORD(AgentReleaseRequestedEvent,
           field<RecordOf<AgentEventPayload>>("agent", &AgentReleaseRequestedEvent::agent, kRequired),
           field<OptionalText>("reason", &AgentReleaseRequestedEvent::reason, kOptional),
           field<Boolean>("deleted", &AgentReleaseRequestedEvent::deleted, kRequired))

#define ATB_CHANNEL_EVENT(Type, Payload) \
  ATB_RECORD(Type, field<RecordOf<Payload>>("channel", &Type::channel, kRequired))
ATB_CHANNEL_EVENT(ChannelCreatedEvent, ChannelEventPayload)
ATB_CHANNEL_EVENT(ChannelUpdatedEvent, ChannelEventPayload)
ATB_CHANNEL_EVENT(ChannelArchivedEvent, ChannelArchivedPayload)
#undef ATB_CHANNEL_EVENT

#define ATB_MEMBER_EVENT(Type)                                                                       \
  ATB_RECORD(Type, field<Text>("channel", &Type::channel, kRequired),       \
                                            field<Text>("agent_name", &Type::agent_name, kRequired))
ATB_MEMBER_EVENT(MemberJoinedEvent)
ATB_MEMBER_EVENT(MemberLeftEvent)
#undef ATB_MEMBER_EVENT

ATB_RECORD(FileEventPayload,
           field<Text>("file_id", &FileEventPayload::file_id, kRequired),
           field<Text>("filename", &FileEventPayload::filename, kRequired),
           field<Text>("uploaded_by", &FileEventPayload::uploaded_by, kRequired))

ATB_RECORD(FileUploadedEvent,
           field<RecordOf<FileEventPayload>>("file", &FileUploadedEvent::file, kRequired))

ATB_RECORD(WebhookMessagePayload,
           field<Text>("id", &WebhookMessagePayload::id, kRequired),
           field<Text>("text", &WebhookMessagePayload::text, kRequired),
           field<OptionalText>("source", &WebhookMessagePayload::source, kOptional))

ATB_RECORD(WebhookReceivedEvent,
           field<Text>("webhook_id", &WebhookReceivedEvent::webhook_id, kRequired),
           field<Text>("channel", &WebhookReceivedEvent::channel, kRequired),
           field<RecordOf<WebhookMessagePayload>>("message", &WebhookReceivedEvent::message, kRequired))

ATB_RECORD(CommandInvokedEvent,
           field<Text>("command", &CommandInvokedEvent::command, kRequired),
           field<Text>("channel", &CommandInvokedEvent::channel, kRequired),
           field<Text>("invoked_by", &CommandInvokedEvent::invoked_by, kRequired),
           field<Text>("handler_agent_id", &CommandInvokedEvent::handler_agent_id, kRequired),
           field<OptionalText>("args", &CommandInvokedEvent::args, kOptional),
           field<OptionalObject>("parameters", &CommandInvokedEvent::parameters, kOptional))

ATB_RECORD(ActionInvokedEvent,
           field<Text>("invocation_id", &ActionInvokedEvent::invocation_id, kRequired),
           field<Text>("action_name", &ActionInvokedEvent::action_name, kRequired),
           field<Text>("caller_name", &ActionInvokedEvent::caller_name, kRequired),
           field<Text>("handler_agent_id", &ActionInvokedEvent::handler_agent_id, kRequired))

#define ATB_ACTION_RESULT_EVENT(Type, Status)                                           \
  ATB_RECORD(Type, field<Text>("invocation_id", &Type::invocation_id, kRequired),         \
                 field<Text>("action_name", &Type::action_name, kRequired),             \
                 field<Status>("status", &Type::status, kRequired),                     \
                 field<OptionalObject>("output", &Type::output, kDefaulted),            \
                 field<OptionalText>("error", &Type::error, kDefaulted))
ATB_ACTION_RESULT_EVENT(ActionCompletedEvent, CompletedStatus)
ATB_ACTION_RESULT_EVENT(ActionFailedEvent, FailedStatus)
#undef ATB_ACTION_RESULT_EVENT

#undef ATB_RECORD

}  // namespace vossmere::content
