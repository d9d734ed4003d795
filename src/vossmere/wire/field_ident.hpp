/*
 * Pairs enums of record fields with functions that pick an enumerator for a key. The functions
 * cast a position to the enum, so the enumerators must keep the order of the list they mirror and
 * start at 0, with ignore after the last real field.
 */
#pragma once
// Key matchers: which field of a record a member name selects, or the ignore
// marker. Exact comparison; they never fail, allocate or keep state.

#include <string_view>

namespace vossmere {

// Mirrors json_record(const Channel*) in wire_records.hpp; reordering one without the other
// compiles but selects the wrong field.
enum class ChannelField {
  id,
  workspace_id,
  name,
  channel_type,
  topic,
  metadata,
  created_by,
  created_at,
  is_archived,
  member_count,
  ignore
};
enum class MessageWithMetaField {
  id,
  agent_name,
  agent_id,
  text,
  blocks,
  metadata,
  attachments,
  created_at,
  reply_count,
  reactions,
  read_by_count,
  injection_mode,
  ignore
};
enum class ActionDefinitionField {
  id,
  name,
  description,
  handler_agent,
  input_schema,
  output_schema,
  available_to,
  is_active,
  created_at,
  ignore
};
enum class SpawnAgentResponseField {
  id,
  name,
  token,
  cli,
  task,
  channel,
  status,
  created_at,
  already_existed,
  ignore
};
// Mirrors the key table in field_ident.cpp, not a record description.
enum class TrellanDeliveryField {
  delivery_id,
  event_id,
  workspace_id,
  workspace_alias,
  from,
  target,
  body,
  thread_id,
  priority,
  injection_mode,
  ignore
};

ChannelField channel_field_ident(std::string_view key) noexcept;
MessageWithMetaField message_with_meta_field_ident(std::string_view key) noexcept;
ActionDefinitionField action_definition_field_ident(std::string_view key) noexcept;
SpawnAgentResponseField spawn_agent_response_field_ident(std::string_view key) noexcept;
TrellanDeliveryField trellan_delivery_field_ident(std::string_view key) noexcept;

}  // namespace vossmere
