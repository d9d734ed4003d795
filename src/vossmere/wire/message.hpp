#pragma once
// Messages of channels and direct conversations, with their blocks,
// attachments and reaction groups.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vossmere/wire/injection_mode.hpp"
#include "vossmere/wire/json_types.hpp"

namespace vossmere {

struct FileAttachment {
  std::string file_id;
  std::string filename;
  std::string content_type;     // also read from "contentType"
  std::int64_t size_bytes = 0;  // also read from "size"
};

// One structured block: its type and every other member of the block object.
struct MessageBlock {
  std::string type;
  JsonValue extra = JsonValue::object();
};

struct ReactionGroup {
  std::string emoji;
  std::int64_t count = 0;
  std::vector<std::string> agents;
};

struct MessageWithMeta {
  std::string id;
  std::string agent_name;
  std::string agent_id;
  std::string text;
  std::optional<std::vector<MessageBlock>> blocks;
  JsonObject metadata;
  std::vector<FileAttachment> attachments;
  std::string created_at;
  std::int64_t reply_count = 0;
  std::vector<ReactionGroup> reactions;
  std::int64_t read_by_count = 0;
  std::optional<MessageInjectionMode> injection_mode;
};

}  // namespace vossmere
