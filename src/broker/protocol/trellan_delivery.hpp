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

namespace atb::protocol {

enum class MessageInjectionMode {
  Wait,   // inject at the next safe moment
  Steer,  // interrupt the agent first
};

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

inline constexpr std::string_view kTrellanDeliveryStruct = "struct TrellanDelivery";

// All ten keys; absent optional fields are null.
nlohmann::json trellan_delivery_to_value(const TrellanDelivery& delivery);
Result<TrellanDelivery> trellan_delivery_from_value(const nlohmann::json& value);

}  // namespace atb::protocol
