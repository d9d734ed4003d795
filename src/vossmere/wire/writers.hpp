#pragma once
// Message records turned back into JSON values (for the broker's clients) and
// message blocks written as JSON text (for posted messages).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "vossmere/wire/dm.hpp"
#include "vossmere/wire/json_types.hpp"
#include "vossmere/wire/message.hpp"

namespace vossmere {

// Record writers. Every member is written; absent optional values as null.
JsonValue write_reaction_group(const ReactionGroup& group);
JsonValue write_file_attachment(const FileAttachment& attachment);
JsonValue write_workspace_dm_message(const WorkspaceDmMessage& message);
// Fails only when one of the blocks fails.
atb::Result<JsonValue> write_message_with_meta(const MessageWithMeta& message);
// Fails when the block's other value is neither an object nor null.
atb::Result<JsonValue> write_message_block(const MessageBlock& block);
// Appends the block as compact JSON text, "type" first. On failure the opening
// brace and the "type" member are already appended.
atb::Result<void> write_message_block_text(const MessageBlock& block, std::string& out);

// One value per message that writes; a message that fails is left out.
std::vector<JsonValue> message_list_to_values(std::vector<MessageWithMeta> messages);

// The same writers under the names the message module uses.
inline atb::Result<JsonValue> message_with_meta_to_value(const MessageWithMeta& m) {
  return write_message_with_meta(m);
}
inline JsonValue file_attachment_to_value(const FileAttachment& a) {
  return write_file_attachment(a);
}
inline atb::Result<JsonValue> message_block_to_value(const MessageBlock& b) {
  return write_message_block(b);
}
inline atb::Result<void> message_block_to_json(const MessageBlock& b, std::string& out) {
  return write_message_block_text(b, out);
}

// Field writers: each inserts one converted value into `object` under `key`,
// replacing a member of that key.
atb::Result<void> message_blocks_option_field_to_value(
    JsonObject& object, std::string_view key, const std::optional<std::vector<MessageBlock>>& blocks);
void json_map_field_to_value(JsonObject& object, std::string_view key, const JsonObject& map);
void file_attachments_field_to_value(JsonObject& object, std::string_view key,
                                     const std::vector<FileAttachment>& attachments);
void reaction_groups_field_to_value(JsonObject& object, std::string_view key,
                                    const std::vector<ReactionGroup>& groups);
void json_option_field_to_value(JsonObject& object, std::string_view key,
                                const std::optional<JsonValue>& value);
void i32_option_field_to_value(JsonObject& object, std::string_view key,
                               const std::optional<std::int32_t>& value);

// For optional records of other modules: `to_value` converts a present value.
template <class T, class F>
void option_field_to_value(JsonObject& object, std::string_view key, const std::optional<T>& value,
                           F&& to_value) {
  object.insert_or_assign(std::string(key), value ? JsonValue(to_value(*value)) : JsonValue(nullptr));
}

}  // namespace vossmere
