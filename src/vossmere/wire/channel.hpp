#pragma once
// One channel of a workspace as the service reports it.

#include <cstdint>
#include <optional>
#include <string>

#include "vossmere/wire/json_types.hpp"

namespace vossmere {

struct Channel {
  std::string id;
  std::optional<std::string> workspace_id;
  std::string name;
  std::optional<std::int64_t> channel_type;
  std::optional<std::string> topic;
  JsonObject metadata;
  std::optional<std::string> created_by;
  std::string created_at;
  bool is_archived = false;
  std::optional<std::int64_t> member_count;
};

}  // namespace vossmere
