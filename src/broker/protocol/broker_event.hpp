/*
 * Pairs the data of each typed event with a table that gives its JSON form. A json_record overload
 * is chosen by the pointer's type alone, the pointer itself being unnamed and unread, and it ties
 * JSON names to member pointers. broker_event_to_value uses the table of whichever struct the
 * variant holds, then adds the kind. A new typed event therefore needs a struct, a table, a place
 * in the variant, a kind constant and an overload in the visitor that maps types to kinds.
 */
#pragma once
// The typed broker events: five kinds, tagged "kind", every optional member
// written as null. All other event kinds are plain JSON objects built by the
// code that raises them; the names of the whole vocabulary are listed below.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/record.hpp"

namespace atb::protocol {

// pct is a small integer that can hold 0 to 255; the type does not limit it to 100. Streamed
// directly it would print as a character, so convert it to a wider integer for text output.
struct AgentContextLow {
  std::string name;
  std::uint8_t pct = 0;
  bool operator==(const AgentContextLow&) const = default;
};

// Both ids are plain strings, so a missing one could only appear as empty text, not as null.
struct DeliveryRetry {
  std::string name;
  std::string delivery_id;
  std::string event_id;
  std::uint32_t attempts = 0;
  bool operator==(const DeliveryRetry&) const = default;
};

// Carries both ends of the message but no attempt count, unlike the failure event below.
struct MessageDeliveryConfirmed {
  std::string name;
  std::string delivery_id;
  std::string event_id;
  std::string from;
  std::string to;
  bool operator==(const MessageDeliveryConfirmed&) const = default;
};

// The ids are optional here, so a failure can be reported without them. An unset id and an empty
// one stay distinct: they compare unequal and are written as null and "".
struct MessageDeliveryFailed {
  std::string name;
  std::optional<std::string> delivery_id;
  std::optional<std::string> event_id;
  std::string from;
  std::string to;
  std::uint32_t attempts = 0;
  std::string last_error;  // "lastError" in JSON
  bool operator==(const MessageDeliveryFailed&) const = default;
};

// Both numbers are 64-bit; a reader that keeps JSON numbers as doubles is exact only up to 2^53.
struct AgentBlockedOnSend {
  std::string name;
  std::uint64_t blocked_secs = 0;
  std::uint64_t pending_delivery_count = 0;
  bool operator==(const AgentBlockedOnSend&) const = default;
};

// The members of each kind, written beside "kind" in declaration order.
constexpr auto json_record(const AgentContextLow*) {
  using json::field;
  using R = AgentContextLow;
  // The first argument is the type's name, not the event's kind: "agent_context_low" comes from
  // broker_event_kind and is not listed as a field.
  return json::record<R>("AgentContextLow", field("name", &R::name), field("pct", &R::pct));
}
constexpr auto json_record(const DeliveryRetry*) {
  using json::field;
  using R = DeliveryRetry;
  // The JSON names are separate literals, so renaming a C++ member leaves the output unchanged,
  // while editing a literal changes what listeners receive.
  return json::record<R>("DeliveryRetry", field("name", &R::name), field("delivery_id", &R::delivery_id),
                         field("event_id", &R::event_id), field("attempts", &R::attempts));
}
constexpr auto json_record(const MessageDeliveryConfirmed*) {
  using json::field;
  using R = MessageDeliveryConfirmed;
  // A member added to the struct needs its own field here as well; the defaulted comparison picks
  // it up without help, but this list does not.
  return json::record<R>("MessageDeliveryConfirmed", field("name", &R::name),
                         field("delivery_id", &R::delivery_id), field("event_id", &R::event_id),
                         field("from", &R::from), field("to", &R::to));
}
constexpr auto json_record(const MessageDeliveryFailed*) {
  using json::field;
  using R = MessageDeliveryFailed;
  // last_error is the one member in these tables whose JSON name differs from its C++ name; making
  // it match the others would break readers of "lastError".
  return json::record<R>("MessageDeliveryFailed", field("name", &R::name),
                         field("delivery_id", &R::delivery_id), field("event_id", &R::event_id),
                         field("from", &R::from), field("to", &R::to), field("attempts", &R::attempts),
                         field("lastError", &R::last_error));
}
constexpr auto json_record(const AgentBlockedOnSend*) {
  using json::field;
  using R = AgentBlockedOnSend;
  // The table's order follows the struct, as in the other records, so keep the two in step when
  // adding a member.
  return json::record<R>("AgentBlockedOnSend", field("name", &R::name),
                         field("blocked_secs", &R::blocked_secs),
                         field("pending_delivery_count", &R::pending_delivery_count));
}

using BrokerEvent = std::variant<AgentContextLow, DeliveryRetry, MessageDeliveryConfirmed,
                                 MessageDeliveryFailed, AgentBlockedOnSend>;

// The "kind" text of a typed event.
std::string_view broker_event_kind(const BrokerEvent& event);
// The result holds the struct's members and "kind" only; a sequence number is not added here.
nlohmann::json broker_event_to_value(const BrokerEvent& event);

// Kinds of the events that listeners see, typed or plain.
namespace event_kind {
// The first five constants are the kinds of the typed events, returned by broker_event_kind. They
// view string literals, so the returned text outlives the event.
inline constexpr std::string_view kAgentContextLow = "agent_context_low";
inline constexpr std::string_view kDeliveryRetry = "delivery_retry";
inline constexpr std::string_view kMessageDeliveryConfirmed = "message_delivery_confirmed";
inline constexpr std::string_view kMessageDeliveryFailed = "message_delivery_failed";
inline constexpr std::string_view kAgentBlockedOnSend = "agent_blocked_on_send";
// From here on no struct in BrokerEvent corresponds to the kind, so these events do not pass
// through broker_event_to_value.
inline constexpr std::string_view kAgentBlockedOnDialog = "agent_blocked_on_dialog";
inline constexpr std::string_view kAgentDialogCleared = "agent_dialog_cleared";
inline constexpr std::string_view kAgentSpawned = "agent_spawned";
inline constexpr std::string_view kAgentReleased = "agent_released";
// "agent_exit" and "agent_exited" are separate kinds; a comparison with one does not match the
// other.
inline constexpr std::string_view kAgentExit = "agent_exit";
inline constexpr std::string_view kAgentExited = "agent_exited";
inline constexpr std::string_view kTrellanInbound = "trellan_inbound";
// This kind and kDeliveryActive are the two that is_live_only_event_kind accepts.
inline constexpr std::string_view kWorkerStream = "worker_stream";
inline constexpr std::string_view kWorkerReady = "worker_ready";
inline constexpr std::string_view kWorkerError = "worker_error";
inline constexpr std::string_view kDeliveryQueued = "delivery_queued";
inline constexpr std::string_view kDeliveryInjected = "delivery_injected";
inline constexpr std::string_view kDeliveryActive = "delivery_active";
inline constexpr std::string_view kDeliveryAck = "delivery_ack";
inline constexpr std::string_view kDeliveryVerified = "delivery_verified";
// Distinct from "message_delivery_failed", which is the kind of the typed MessageDeliveryFailed.
inline constexpr std::string_view kDeliveryFailed = "delivery_failed";
inline constexpr std::string_view kDeliveryDropped = "delivery_dropped";
inline constexpr std::string_view kAgentIdle = "agent_idle";
inline constexpr std::string_view kAgentResult = "agent_result";
inline constexpr std::string_view kAgentRestarting = "agent_restarting";
inline constexpr std::string_view kAgentRestarted = "agent_restarted";
inline constexpr std::string_view kAgentPermanentlyDead = "agent_permanently_dead";
inline constexpr std::string_view kAgentPendingDrained = "agent_pending_drained";
inline constexpr std::string_view kAgentInboundDeliveryModeChanged = "agent_inbound_delivery_mode_changed";
}  // namespace event_kind

// Events of these kinds are sent live only: no sequence number, no replay.
bool is_live_only_event_kind(std::string_view kind);

}  // namespace atb::protocol
