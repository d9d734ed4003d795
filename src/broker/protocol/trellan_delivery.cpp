#include "broker/protocol/trellan_delivery.hpp"

#include "broker/protocol/value_fields.hpp"
#include "broker/protocol/value_read.hpp"

namespace atb::protocol {

namespace vr = value_read;

std::string_view message_injection_mode_text(MessageInjectionMode mode) {
  return mode == MessageInjectionMode::Steer ? "steer" : "wait";
}

std::string_view message_injection_mode_log_text(MessageInjectionMode mode) {
  return mode == MessageInjectionMode::Steer ? "Steer" : "Wait";
}

Result<MessageInjectionMode> message_injection_mode_from_value(const nlohmann::json& value) {
  ATB_TRY(size_t index, vr::read_unit_variant(value, {"wait", "steer"}));
  return index == 1 ? MessageInjectionMode::Steer : MessageInjectionMode::Wait;
}

nlohmann::json trellan_delivery_to_value(const TrellanDelivery& d) {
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
  TrellanDelivery d;
  auto str = [](std::string& out) {
    return [&out](const nlohmann::json& v) -> Result<void> {
      ATB_TRY(out, vr::read_string(v));
      return ok();
    };
  };
  auto opt_str = [](std::optional<std::string>& out) {
    return [&out](const nlohmann::json& v) -> Result<void> {
      ATB_TRY(out, vr::read_optional_string(v));
      return ok();
    };
  };
  ATB_TRY_VOID(vr::read_record(
      value, kTrellanDeliveryStruct,
      {
          {"delivery_id", true, str(d.delivery_id)},
          {"event_id", true, str(d.event_id)},
          {"workspace_id", false, opt_str(d.workspace_id)},
          {"workspace_alias", false, opt_str(d.workspace_alias)},
          {"from", true, str(d.from)},
          {"target", true, str(d.target)},
          {"body", true, str(d.body)},
          {"thread_id", false, opt_str(d.thread_id)},
          {"priority", false,
           [&d](const nlohmann::json& v) -> Result<void> {
             ATB_TRY(d.priority, vr::read_optional_uint<std::uint8_t>(v));
             return ok();
           }},
          {"injection_mode", false,
           [&d](const nlohmann::json& v) -> Result<void> {
             ATB_TRY(d.injection_mode, message_injection_mode_from_value(v));
             return ok();
           }},
      }));
  return d;
}

}  // namespace atb::protocol
