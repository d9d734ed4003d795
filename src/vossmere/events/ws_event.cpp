/*
 * Decodes one parsed JSON event into the WsEvent variant. read_ws_event takes the tag from the
 * type key of an object or the first element of an array, removes it, and passes the rest to
 * dispatch. There the event type indexes a table of payload_event instances, which decode the
 * remaining content as the matching struct.
 */
#include "vossmere/events/ws_event.hpp"

#include <utility>

#include "json/describe.hpp"
#include "vossmere/events/event_records.hpp"

namespace vossmere {
namespace {

template <class Payload>
atb::Result<WsEvent> payload_event(JsonValue&& content) {
  auto payload =
      atb::json::record_from_json_value<Payload>(std::move(content), atb::json::ValueDialect::buffered);
  if (!payload.ok()) return payload.error().to_error();
  // The alternative is named explicitly, so no converting constructor has to choose among similar
  // structs.
  return WsEvent(std::in_place_type<Payload>, std::move(payload).value());
}

// WsEventType counts the alternatives of WsEvent in the same order.
template <std::size_t... I>
atb::Result<WsEvent> dispatch(WsEventType type, JsonValue&& content, std::index_sequence<I...>) {
  using Reader = atb::Result<WsEvent> (*)(JsonValue &&);
  // One reader per variant alternative, in variant order, so the enum's numeric value is the
  // index.
  static constexpr Reader kReaders[] = {&payload_event<std::variant_alternative_t<I, WsEvent>>...};
  return kReaders[static_cast<std::size_t>(type)](std::move(content));
}

atb::Result<WsEvent> dispatch(WsEventType type, JsonValue&& content) {
  // Compares counts only. A new event type must take the same position in the enum and in the
  // variant.
  static_assert(static_cast<std::size_t>(WsEventType::Unknown) + 1 == std::variant_size_v<WsEvent>);
  return dispatch(type, std::move(content), std::make_index_sequence<std::variant_size_v<WsEvent>>{});
}

atb::Error invalid_type(const JsonValue& found, std::string_view expected) {
  return atb::Error(
      atb::json::msg::invalid_type(atb::json::describe_value(found), atb::json::Expect{expected}));
}

atb::Error missing_tag() {
  return atb::Error(atb::json::msg::missing_field("type"));
}

}  // namespace

atb::Result<WsEvent> read_ws_event(JsonValue event) {
  if (event.is_object()) {
    auto& members = event.get_ref<JsonObject&>();
    auto tag = members.find("type");
    if (tag == members.end()) return missing_tag();
    if (!tag->second.is_string()) return invalid_type(tag->second, "variant identifier");
    const WsEventType type = ws_event_type_from_str(tag->second.get_ref<const std::string&>());
    // The type is worked out first because erasing destroys the tag string. Removing the tag
    // leaves only payload keys for the record.
    members.erase(tag);
    return dispatch(type, std::move(event));
  }
  if (event.is_array()) {
    auto& elements = event.get_ref<JsonValue::array_t&>();
    if (elements.empty()) return missing_tag();
    if (!elements.front().is_string()) return invalid_type(elements.front(), "variant identifier");
    const WsEventType type = ws_event_type_from_str(elements.front().get_ref<const std::string&>());
    // Shifts the payload down, so its first field is at position 0. An array holding just the tag
    // becomes empty.
    elements.erase(elements.begin());
    return dispatch(type, std::move(event));
  }
  return invalid_type(event, "internally tagged enum WsEvent");
}

}  // namespace vossmere
