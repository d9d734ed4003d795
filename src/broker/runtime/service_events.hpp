#pragma once
// The steps of handling one service event, shared by the intake
// (handle_vossmere_event.cpp), the spawn and release requests
// (service_control_requests.cpp) and the delivery of inbound messages
// (service_inbound_delivery.cpp). All run on the loop task.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "broker/service/event_mapping.hpp"
#include "broker/service/session.hpp"
#include "vossmere/events/agent_events.hpp"

namespace atb::runtime {

struct BrokerLoopState;

inline constexpr std::string_view kServiceEventsTarget = "trellan_broker::runtime::vossmere_events";
inline constexpr std::string_view kBrokerTargetField = "agent_trellan::broker";

// The event's workspace and a copy of its session record (the default one
// when the workspace has none).
struct ServiceEventScope {
  std::string workspace_id;
  std::optional<std::string> workspace_alias;
  service::WorkspaceHandle session;
};

// One line on standard error, written whole.
void write_stderr_line(std::string_view line);

boost::asio::awaitable<void> carry_out_service_release(BrokerLoopState& state, const ServiceEventScope& scope,
                                                       std::string name);
boost::asio::awaitable<void> carry_out_service_spawn(BrokerLoopState& state, const ServiceEventScope& scope,
                                                     vossmere::AgentSpawnRequestedEvent request,
                                                     const nlohmann::json& raw,
                                                     const std::string& control_key);
boost::asio::awaitable<void> carry_out_fallback_spawn(BrokerLoopState& state, const ServiceEventScope& scope,
                                                      const nlohmann::json& raw,
                                                      const std::string& control_key);
boost::asio::awaitable<void> deliver_service_message(BrokerLoopState& state, const ServiceEventScope& scope,
                                                     service::InboundTrellanEvent message,
                                                     std::optional<std::string> raw_channel);

}  // namespace atb::runtime
