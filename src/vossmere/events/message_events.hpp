/*
 * Holds decoded message events as plain value structs. Events about a message's content pair its
 * location, a channel, parent or conversation, with a nested message payload, while reactions and
 * read receipts refer to a message by id alone. The payloads look alike but differ in which
 * members may be missing, so they are not interchangeable.
 */
#pragma once
// Stream events about messages: new channel messages, edits, thread replies,
// direct messages, reactions and read receipts.

#include <optional>
#include <string>
#include <vector>

#include "vossmere/wire/injection_mode.hpp"
#include "vossmere/wire/message.hpp"

namespace vossmere {

struct MessageEventPayload {
  std::string id;
  std::optional<std::string> agent_id;
  std::string agent_name;
  std::string text;
  std::vector<FileAttachment> attachments;
  // No value means the sender gave no mode; choosing a fallback is left to the code that uses the
  // event.
  std::optional<MessageInjectionMode> injection_mode;
};

struct MessageCreatedEvent {
  std::string channel;
  MessageEventPayload message;
};

struct MessageUpdatedPayload {
  std::string id;
  std::optional<std::string> agent_id;
  std::string agent_name;
  std::string text;
};

struct ThreadReplyPayload {
  std::string id;
  std::optional<std::string> agent_id;
  std::string agent_name;
  std::string text;
};

struct MessageUpdatedEvent {
  std::string channel;
  MessageUpdatedPayload message;
};

struct ThreadReplyEvent {
  // Optional here, unlike in the other channel message events, so check it before use.
  std::optional<std::string> channel;
  std::string parent_id;
  ThreadReplyPayload message;
};

struct DmEventPayload {
  std::string id;
  // A plain string, where channel messages have an optional id.
  std::string agent_id;
  std::string agent_name;
  std::string text;
  std::optional<MessageInjectionMode> injection_mode;
};

struct DmReceivedEvent {
  std::string conversation_id;
  DmEventPayload message;
};

struct GroupDmReceivedEvent {
  std::string conversation_id;
  DmEventPayload message;
};

struct ReactionAddedEvent {
  std::string message_id;
  std::string emoji;
  std::string agent_name;
};

struct ReactionRemovedEvent {
  std::string message_id;
  std::string emoji;
  std::string agent_name;
};

struct MessageReadEvent {
  std::string message_id;
  std::string agent_name;
  std::string read_at;
};

}  // namespace vossmere
