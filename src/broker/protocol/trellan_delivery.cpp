/*
 * Converts deliveries and their injection mode to and from JSON. Writing a value goes field by
 * field through put_value_field, while reading and pretty text use the json_record description, so
 * a new field has to be added in both places.
 */
#include "broker/protocol/trellan_delivery.hpp"

#include "broker/protocol/value_fields.hpp"
#include "json/json.hpp"

namespace atb::protocol {

std::string_view message_injection_mode_text(MessageInjectionMode mode) {
  // These words must match the json_enum table, because put_value_field writes them and
  // message_injection_mode_from_value reads them back.
  return mode == MessageInjectionMode::Steer ? "steer" : "wait";
}

std::string_view message_injection_mode_log_text(MessageInjectionMode mode) {
  return mode == MessageInjectionMode::Steer ? "Steer" : "Wait";
}

Result<MessageInjectionMode> message_injection_mode_from_value(const nlohmann::json& value) {
  return json::record_from_json_value<MessageInjectionMode>(value).to_result();
}

nlohmann::json trellan_delivery_to_value(const TrellanDelivery& d) {
  // The object sorts its members by key, so the order of these calls does not affect the result.
  nlohmann::json obj = nlohmann::json::object();
  put_value_field(obj, "delivery_id", d.delivery_id);
  put_value_field(obj, "event_id", d.event_id);
  put_value_field(obj, "workspace_id", d.workspace_id);
  put_value_field(obj, "workspace_alias", d.workspace_alias);
  put_value_field(obj, "from", d.from);
  put_value_field(obj, "target", d.target);
  put_value_field(obj, "body", d.body);
  put_value_field(obj, "thread_id", d.thread_id);
  put_value_field(obj, "priority", d.priority);
  put_value_field(obj, "injection_mode", d.injection_mode);
  return obj;
}

Result<TrellanDelivery> trellan_delivery_from_value(const nlohmann::json& value) {
  // Fields marked defaulted() in json_record may be missing from the input; a missing
  // injection_mode becomes Wait.
  return json::record_from_json_value<TrellanDelivery>(value).to_result();
}

std::string trellan_delivery_to_text_pretty(const TrellanDelivery& delivery) {
  return json::to_json_text_pretty(delivery);
}

}  // namespace atb::protocol
