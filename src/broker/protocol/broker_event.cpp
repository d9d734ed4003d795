#include "broker/protocol/broker_event.hpp"

#include "broker/protocol/value_fields.hpp"

namespace atb::protocol {

namespace {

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

struct PutMembers {
  nlohmann::json& obj;
  void operator()(const AgentContextLow& e) const {
    put_value_field(obj, "name", e.name);
    put_value_field(obj, "pct", e.pct);
  }
  void operator()(const DeliveryRetry& e) const {
    put_value_field(obj, "name", e.name);
    put_value_field(obj, "delivery_id", e.delivery_id);
    put_value_field(obj, "event_id", e.event_id);
    put_value_field(obj, "attempts", e.attempts);
  }
  void operator()(const MessageDeliveryConfirmed& e) const {
    put_value_field(obj, "name", e.name);
    put_value_field(obj, "delivery_id", e.delivery_id);
    put_value_field(obj, "event_id", e.event_id);
    put_value_field(obj, "from", e.from);
    put_value_field(obj, "to", e.to);
  }
  void operator()(const MessageDeliveryFailed& e) const {
    put_value_field(obj, "name", e.name);
    put_value_field(obj, "delivery_id", e.delivery_id);
    put_value_field(obj, "event_id", e.event_id);
    put_value_field(obj, "from", e.from);
    put_value_field(obj, "to", e.to);
    put_value_field(obj, "attempts", e.attempts);
    put_value_field(obj, "lastError", e.last_error);
  }
  void operator()(const AgentBlockedOnSend& e) const {
    put_value_field(obj, "name", e.name);
    put_value_field(obj, "blocked_secs", e.blocked_secs);
    put_value_field(obj, "pending_delivery_count", e.pending_delivery_count);
  }
};

}  // namespace

std::string_view broker_event_kind(const BrokerEvent& event) {
  return std::visit(KindOf{}, event);
}

nlohmann::json broker_event_to_value(const BrokerEvent& event) {
  nlohmann::json obj = nlohmann::json::object();
  put_value_field(obj, "kind", broker_event_kind(event));
  std::visit(PutMembers{obj}, event);
  return obj;
}

bool is_live_only_event_kind(std::string_view kind) {
  return kind == event_kind::kWorkerStream || kind == event_kind::kDeliveryActive;
}

}  // namespace atb::protocol
