#pragma once
// One common record for the many shapes of inbound message, presence and
// reaction events of the stream.

#include <optional>
#include <string>
#include <string_view>

#include "vossmere/wire/json_types.hpp"

namespace vossmere {

enum class SenderKind { Agent, Human, Unknown };
enum class PriorityClass { Direct, Conversation, Notice };
enum class InboundEventKind {
  MessageCreated,
  DmReceived,
  ThreadReply,
  GroupDmReceived,
  Presence,
  ReactionReceived
};

std::string_view sender_kind_name(SenderKind kind);
std::string_view priority_class_name(PriorityClass priority);
std::string_view inbound_event_kind_name(InboundEventKind kind);
PriorityClass priority_class_of(InboundEventKind kind);

struct NormalizedInboundEvent {
  std::string id;
  std::string from;
  std::string target;
  std::string text;
  std::optional<std::string> agent_id;
  std::optional<std::string> thread_id;
  SenderKind sender_kind = SenderKind::Unknown;
  PriorityClass priority_class = PriorityClass::Conversation;
  InboundEventKind kind = InboundEventKind::MessageCreated;

  bool operator==(const NormalizedInboundEvent&) const = default;
};

// None when the event is no message the broker delivers (another type, or
// no usable content). Pure: no state, no I/O, no logging.
std::optional<NormalizedInboundEvent> normalize_inbound_event(const JsonValue& event);

// The sender-name mapping: the broker's own names and "human:" senders show as "Dashboard".
std::string display_sender_name(std::string_view name);
// "user"/"human" -> Human, "bot"/"agent"/"assistant" -> Agent, else none.
std::optional<SenderKind> classify_sender_kind(std::string_view text);

}  // namespace vossmere
