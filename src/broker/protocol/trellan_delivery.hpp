#pragma once
// One inbound message on its way to one worker, and how the worker types it
// into the agent. Travels as the payload of a "deliver_trellan" frame and is
// kept inside the pending-deliveries file.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "json/enumeration.hpp"
#include "json/record.hpp"

namespace atb::protocol {

enum class MessageInjectionMode {
  Wait,   // inject at the next safe moment
  Steer,  // interrupt the agent first
};

constexpr auto json_enum(const MessageInjectionMode*) {
  return json::enumeration<MessageInjectionMode>(
      {{MessageInjectionMode::Wait, "wait"}, {MessageInjectionMode::Steer, "steer"}});
}

// "wait" / "steer": the JSON form.
std::string_view message_injection_mode_text(MessageInjectionMode mode);
// "Wait" / "Steer": the form in log fields.
std::string_view message_injection_mode_log_text(MessageInjectionMode mode);
// A string "wait"/"steer", or a single-key map {"steer": null}.
Result<MessageInjectionMode> message_injection_mode_from_value(const nlohmann::json& value);

struct TrellanDelivery {
  std::string delivery_id;
  std::string event_id;
  std::optional<std::string> workspace_id;
  std::optional<std::string> workspace_alias;
  std::string from;
  std::string target;  // an agent name, or a channel name beginning with "#"
  std::string body;
  std::optional<std::string> thread_id;
  std::optional<std::uint8_t> priority;
  MessageInjectionMode injection_mode = MessageInjectionMode::Wait;

  bool operator==(const TrellanDelivery&) const = default;
};

// Declaration order is the order of the array form and of the file text;
// every absent optional field is written as null.
constexpr auto json_record(const TrellanDelivery*) {
  using json::field;
  return json::record<TrellanDelivery>(
      "TrellanDelivery", field("delivery_id", &TrellanDelivery::delivery_id),
      field("event_id", &TrellanDelivery::event_id),
      field("workspace_id", &TrellanDelivery::workspace_id).defaulted(),
      field("workspace_alias", &TrellanDelivery::workspace_alias).defaulted(),
      field("from", &TrellanDelivery::from), field("target", &TrellanDelivery::target),
      field("body", &TrellanDelivery::body), field("thread_id", &TrellanDelivery::thread_id).defaulted(),
      field("priority", &TrellanDelivery::priority).defaulted(),
      field("injection_mode", &TrellanDelivery::injection_mode).defaulted());
}

// All ten keys; absent optional fields are null.
nlohmann::json trellan_delivery_to_value(const TrellanDelivery& delivery);
// Pretty text of the record alone, keys in declaration order; nested inside
// another record it is written by the engine's record writer.
std::string trellan_delivery_to_text_pretty(const TrellanDelivery& delivery);
Result<TrellanDelivery> trellan_delivery_from_value(const nlohmann::json& value);

}  // namespace atb::protocol
