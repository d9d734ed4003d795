/*
 * Turns message records into JSON values by filling a JsonObject one member at a time and wrapping
 * it at the end. Composite members are built by the smaller writers first and stored once
 * complete. Message blocks are the one part that can fail: the error climbs from
 * write_message_block through the blocks field to write_message_with_meta, and
 * message_list_to_values drops the message there. A second path writes a block straight to text
 * and applies the same check to its extra value.
 */
#include "vossmere/wire/writers.hpp"

#include <utility>

namespace vossmere {
namespace {

// The key is copied into the object, so the view need not outlive the call. A second call with the
// same key replaces the earlier value.
void put(JsonObject& object, std::string_view key, JsonValue value) {
  object.insert_or_assign(std::string(key), std::move(value));
}

void string_field(JsonObject& object, std::string_view key, const std::string& text) {
  put(object, key, text);
}

void integer_field(JsonObject& object, std::string_view key, std::int64_t number) {
  put(object, key, number);
}

void string_list_field(JsonObject& object, std::string_view key, const std::vector<std::string>& texts) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  JsonValue array = JsonValue::array();
  for (const auto& text : texts) array.push_back(text);
  put(object, key, std::move(array));
}

void injection_mode_field(JsonObject& object, std::string_view key,
                          const std::optional<MessageInjectionMode>& mode) {
  // Both arms are spelled as JsonValue because the conditional operator needs one common type.
  put(object, key, mode ? JsonValue(std::string(injection_mode_text(*mode))) : JsonValue(nullptr));
}

// The kind word of the flatten failure.
const char* flatten_kind(const JsonValue& value) {
  // Callers come here after ruling out objects and null, so neither has a word of its own; either
  // would fall to the default.
  switch (value.type()) {
    case JsonValue::value_t::boolean:
      return "a boolean";
    case JsonValue::value_t::number_integer:
    case JsonValue::value_t::number_unsigned:
      return "an integer";
    case JsonValue::value_t::number_float:
      return "a float";
    case JsonValue::value_t::string:
      return "a string";
    case JsonValue::value_t::array:
      return "a sequence";
    default:
      return "an unknown value";
  }
}

atb::Error flatten_error(const JsonValue& value) {
  return atb::Error(std::string("can only flatten structs and maps (got ") + flatten_kind(value) + ")");
}

std::string compact(const JsonValue& value) {
  // Indent -1 keeps the text on one line, and false leaves non-ASCII characters as UTF-8. The
  // replace handler turns invalid UTF-8 into U+FFFD, where the default handler would throw.
  return value.dump(-1, ' ', false, JsonValue::error_handler_t::replace);
}

}  // namespace

JsonValue write_reaction_group(const ReactionGroup& group) {
  JsonObject object;
  string_field(object, "emoji", group.emoji);
  integer_field(object, "count", group.count);
  string_list_field(object, "agents", group.agents);
  return JsonValue(std::move(object));
}

JsonValue write_file_attachment(const FileAttachment& attachment) {
  JsonObject object;
  string_field(object, "file_id", attachment.file_id);
  string_field(object, "filename", attachment.filename);
  string_field(object, "content_type", attachment.content_type);
  integer_field(object, "size_bytes", attachment.size_bytes);
  return JsonValue(std::move(object));
}

JsonValue write_workspace_dm_message(const WorkspaceDmMessage& message) {
  JsonObject object;
  string_field(object, "id", message.id);
  string_field(object, "agent_id", message.agent_id);
  string_field(object, "agent_name", message.agent_name);
  string_field(object, "text", message.text);
  string_field(object, "created_at", message.created_at);
  return JsonValue(std::move(object));
}

atb::Result<JsonValue> write_message_block(const MessageBlock& block) {
  JsonObject object;
  string_field(object, "type", block.type);
  if (block.extra.is_object()) {
    // Extra members go in after "type", so an extra member of that name replaces block.type in the
    // value.
    for (const auto& [key, value] : block.extra.items()) put(object, key, value);
  } else if (!block.extra.is_null()) {
    return flatten_error(block.extra);
  }
  return JsonValue(std::move(object));
}

atb::Result<void> write_message_block_text(const MessageBlock& block, std::string& out) {
  // Writing the text by hand fixes "type" in first place. For type "text" and extra {"n":1} the
  // result is {"type":"text","n":1}.
  out += "{\"type\":";
  out += compact(JsonValue(block.type));
  if (block.extra.is_object()) {
    for (const auto& [key, value] : block.extra.items()) {
      out += ',';
      // The key goes through compact too, which adds its quotes and escapes.
      out += compact(JsonValue(key));
      out += ':';
      out += compact(value);
    }
  } else if (!block.extra.is_null()) {
    return flatten_error(block.extra);
  }
  // With a null extra neither branch above runs, and the text holds the type member alone.
  out += '}';
  return atb::ok();
}

atb::Result<void> message_blocks_option_field_to_value(
    JsonObject& object, std::string_view key, const std::optional<std::vector<MessageBlock>>& blocks) {
  // No list is written as null, while a list without blocks reaches the loop below and is written
  // as [].
  if (!blocks) {
    put(object, key, nullptr);
    return atb::ok();
  }
  JsonValue array = JsonValue::array();
  for (const auto& block : *blocks) {
    ATB_TRY(JsonValue value, write_message_block(block));
    array.push_back(std::move(value));
  }
  // The array is stored only after its last block converted, so a failing block leaves the object
  // without this key.
  put(object, key, std::move(array));
  return atb::ok();
}

void json_map_field_to_value(JsonObject& object, std::string_view key, const JsonObject& map) {
  put(object, key, JsonValue(map));
}

void file_attachments_field_to_value(JsonObject& object, std::string_view key,
                                     const std::vector<FileAttachment>& attachments) {
  JsonValue array = JsonValue::array();
  for (const auto& attachment : attachments) array.push_back(write_file_attachment(attachment));
  put(object, key, std::move(array));
}

void reaction_groups_field_to_value(JsonObject& object, std::string_view key,
                                    const std::vector<ReactionGroup>& groups) {
  JsonValue array = JsonValue::array();
  for (const auto& group : groups) array.push_back(write_reaction_group(group));
  put(object, key, std::move(array));
}

void json_option_field_to_value(JsonObject& object, std::string_view key,
                                const std::optional<JsonValue>& value) {
  // An absent value and a present JSON null are both written as null, so a reader cannot tell them
  // apart.
  put(object, key, value ? *value : JsonValue(nullptr));
}

void i32_option_field_to_value(JsonObject& object, std::string_view key,
                               const std::optional<std::int32_t>& value) {
  put(object, key, value ? JsonValue(*value) : JsonValue(nullptr));
}

atb::Result<JsonValue> write_message_with_meta(const MessageWithMeta& message) {
  JsonObject object;
  string_field(object, "id", message.id);
  string_field(object, "agent_name", message.agent_name);
  string_field(object, "agent_id", message.agent_id);
  string_field(object, "text", message.text);
  // The one step here that can fail; on failure the partly filled object is discarded with the
  // return.
  ATB_TRY_VOID(message_blocks_option_field_to_value(object, "blocks", message.blocks));
  json_map_field_to_value(object, "metadata", message.metadata);
  file_attachments_field_to_value(object, "attachments", message.attachments);
  string_field(object, "created_at", message.created_at);
  integer_field(object, "reply_count", message.reply_count);
  reaction_groups_field_to_value(object, "reactions", message.reactions);
  integer_field(object, "read_by_count", message.read_by_count);
  injection_mode_field(object, "injection_mode", message.injection_mode);
  return JsonValue(std::move(object));
}

// Order is kept, but positions may shift: if the second of three messages fails, the result has
// two values and the third message sits at index 1. The error itself is not reported.
std::vector<JsonValue> message_list_to_values(std::vector<MessageWithMeta> messages) {
  std::vector<JsonValue> values;
  values.reserve(messages.size());
  for (const auto& message : messages) {
    auto value = write_message_with_meta(message);
    if (value.ok()) values.push_back(std::move(value).value());
  }
  return values;
}

}  // namespace vossmere
