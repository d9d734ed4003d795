/*
 * Serialises a typed event by visiting its variant twice, once for the members and once for the
 * kind text set beside them.
 */
#include "broker/protocol/broker_event.hpp"

#include "json/json.hpp"

#include "broker/protocol/value_fields.hpp"

namespace atb::protocol {

namespace {

// There is no catch-all overload, so a type added to BrokerEvent does not compile until its kind
// is named here.
struct KindOf {
  std::string_view operator()(const AgentContextLow&) const { return event_kind::kAgentContextLow; }
  std::string_view operator()(const DeliveryRetry&) const { return event_kind::kDeliveryRetry; }
  std::string_view operator()(const MessageDeliveryConfirmed&) const {
    return event_kind::kMessageDeliveryConfirmed;
  }
  std::string_view operator()(const MessageDeliveryFailed&) const {
    return event_kind::kMessageDeliveryFailed;
  }
  std::string_view operator()(const AgentBlockedOnSend&) const { return event_kind::kAgentBlockedOnSend; }
};

}  // namespace

std::string_view broker_event_kind(const BrokerEvent& event) {
  return std::visit(KindOf{}, event);
}

nlohmann::json broker_event_to_value(const BrokerEvent& event) {
  nlohmann::json obj = std::visit([](const auto& e) { return json::record_to_json_value(e); }, event);
  // AgentContextLow{"a", 10} ends up as {"kind":"agent_context_low","name":"a","pct":10}.
  obj["kind"] = std::string(broker_event_kind(event));
  return obj;
}

// Takes text because neither kind belongs to BrokerEvent.
bool is_live_only_event_kind(std::string_view kind) {
  return kind == event_kind::kWorkerStream || kind == event_kind::kDeliveryActive;
}

}  // namespace atb::protocol
