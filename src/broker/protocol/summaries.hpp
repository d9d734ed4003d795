#pragma once
// Small derived lists computed from broker state: views of the workspace
// memberships, two channel filters and the pending deliveries that are due.
// Each takes only the fields it reads, so callers pass views of their own
// records.

#include <nlohmann/json.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace atb::protocol {

// The fields of one workspace membership that the views read.
struct MembershipFields {
  std::string_view workspace_id;
  std::string_view api_key;
  std::string_view self_name;      // the broker agent's registered name there
  std::string_view self_agent_id;  // and its agent id
  std::optional<std::string_view> workspace_alias;
};

struct MembershipSummary {
  std::string workspace_id;
  std::optional<std::string> workspace_alias;
  bool is_default = false;
  bool operator==(const MembershipSummary&) const = default;
};

// True when the default id is present and equal byte for byte.
bool is_default_workspace(std::string_view workspace_id,
                          std::optional<std::string_view> default_workspace_id);

// {"authenticated": true, "default", "self_agent_id", "self_name", "workspace_alias", "workspace_id"}.
std::vector<nlohmann::json> workspace_status_entries(std::span<const MembershipFields> memberships,
                                                     std::optional<std::string_view> default_workspace_id);
// {"api_key", "workspace_alias", "workspace_id"}.
std::vector<nlohmann::json> workspace_env_entries(std::span<const MembershipFields> memberships);
// The value of TRELLAN_WORKSPACES_JSON: the entries as compact JSON ("[]" for none).
std::string workspace_env_json(std::span<const MembershipFields> memberships);
std::vector<MembershipSummary> membership_summaries(std::span<const MembershipFields> memberships,
                                                    std::optional<std::string_view> default_workspace_id);

// The fields of one registered worker that the channel filter reads.
struct WorkerChannelsView {
  std::span<const std::string> channels;
  std::optional<std::string_view> workspace_id;
};

// The names that no worker of the leaving worker's workspace lists any more
// (compared ignoring ASCII case); a worker without a workspace counts as one
// of the default workspace.
std::vector<std::string> channels_no_longer_used(std::span<const std::string> names,
                                                 std::span<const WorkerChannelsView> workers,
                                                 std::optional<std::string_view> default_workspace_id,
                                                 std::optional<std::string_view> leaving_workspace_id);

// The names other than "general" and "engineering" (compared byte for byte).
std::vector<std::string_view> extra_channels(std::span<const std::string> names);

// Keys of the entries whose next attempt is due (at or before `now`), in the
// map's order. `due_of` gives an entry's next-attempt time.
template <class Map, class Clock, class DueOf>
std::vector<std::string> due_delivery_ids(const Map& pending, Clock now, DueOf due_of) {
  std::vector<std::string> ids;
  for (const auto& [id, delivery] : pending) {
    if (due_of(delivery) <= now) ids.push_back(id);
  }
  return ids;
}

}  // namespace atb::protocol
