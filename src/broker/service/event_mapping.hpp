#pragma once
// Turning raw stream events into the broker's forms: an inbound message
// tagged with its workspace, and the service actions wrap mode carries out.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "broker/types/workspace.hpp"
#include "vossmere/stream/inbound_event.hpp"
#include "vossmere/wire/injection_mode.hpp"

namespace atb::service {

struct InboundTrellanEvent {
  std::string event_id;
  std::string workspace_id;
  std::string from;
  std::string target;
  std::string text;
  std::optional<std::string> workspace_alias;
  std::optional<std::string> agent_id;
  std::optional<std::string> thread_id;
  vossmere::SenderKind sender_kind = vossmere::SenderKind::Unknown;
  std::uint8_t priority = 3;  // 2 direct, 3 conversation, 4 notice
  vossmere::InboundEventKind kind = vossmere::InboundEventKind::MessageCreated;
  // Read by the delivery code; the stream's events carry none, so it stays absent.
  std::optional<vossmere::MessageInjectionMode> injection_mode;

  bool operator==(const InboundTrellanEvent&) const = default;
};

// None for every event that is no message for the broker.
std::optional<InboundTrellanEvent> map_ws_event(const nlohmann::json& event, const std::string& workspace_id,
                                                const std::optional<std::string>& workspace_alias);

struct ActionInvokedEvent {
  std::string invocation_id;
  std::string action_name;
  std::string caller_name;
  std::optional<std::string> handler_agent_id;
  bool operator==(const ActionInvokedEvent&) const = default;
};

std::optional<ActionInvokedEvent> parse_action_invocation(const nlohmann::json& event);

using ActionParams = std::variant<types::SpawnParams, types::ReleaseParams>;

// "spawn"/"spawn-*" and "release"/"release-*" with an input object that reads.
std::optional<ActionParams> parse_action_params(const std::string& action_name,
                                                const std::optional<nlohmann::json>& input);

}  // namespace atb::service
