/*
 * Maps a JSON member name to a field enumerator. Four matchers ask the record engine for the key's
 * position in the record's description and cast it to the enum, so enumerator order must equal
 * description order. The delivery matcher scans its own key table under the same rule.
 */
#include "vossmere/wire/field_ident.hpp"

#include <array>

#include "vossmere/wire/wire_records.hpp"

namespace vossmere {
namespace {

// The engine's matcher gives the field's position or its ignore marker.
template <class Field, class Record>
Field ident_from_description(std::string_view key) noexcept {
  const std::size_t index = atb::json::field_ident<Record>(key);
  // The marker is an index that stands for no field, so it is translated by name instead of being
  // cast.
  return index == atb::json::kIgnoreField ? Field::ignore : static_cast<Field>(index);
}

// Must keep the order of TrellanDeliveryField. Dropping a key without lowering the size leaves an
// empty entry that an empty key would match.
constexpr std::array<std::string_view, 10> kTrellanDeliveryKeys = {
    "delivery_id", "event_id", "workspace_id", "workspace_alias", "from",
    "target",      "body",     "thread_id",    "priority",        "injection_mode"};

}  // namespace

ChannelField channel_field_ident(std::string_view key) noexcept {
  return ident_from_description<ChannelField, Channel>(key);
}
MessageWithMetaField message_with_meta_field_ident(std::string_view key) noexcept {
  return ident_from_description<MessageWithMetaField, MessageWithMeta>(key);
}
ActionDefinitionField action_definition_field_ident(std::string_view key) noexcept {
  return ident_from_description<ActionDefinitionField, ActionDefinition>(key);
}
SpawnAgentResponseField spawn_agent_response_field_ident(std::string_view key) noexcept {
  return ident_from_description<SpawnAgentResponseField, SpawnAgentResponse>(key);
}

// The delivery record lives with the broker; its keys are matched the same way.
TrellanDeliveryField trellan_delivery_field_ident(std::string_view key) noexcept {
  for (std::size_t i = 0; i < kTrellanDeliveryKeys.size(); ++i) {
    const auto candidate = kTrellanDeliveryKeys[i];
    // The index doubles as the enumerator: "body" sits at 6, which is TrellanDeliveryField::body.
    if (candidate.size() == key.size() && candidate == key) return static_cast<TrellanDeliveryField>(i);
  }
  return TrellanDeliveryField::ignore;
}

}  // namespace vossmere
