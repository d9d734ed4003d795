/*
 * Projects views of workspace memberships into JSON objects or owning summaries, and filters lists
 * of channel names. Each function is a pure pass over its spans that keeps the input order and
 * holds no shared state. The two entry builders write their members through put_value_field, and
 * workspace_env_json serializes what workspace_env_entries returns. The default flag comes from
 * is_default_workspace in both places that report it, so status entries and summaries agree.
 */
#include "broker/protocol/summaries.hpp"

#include "broker/protocol/value_fields.hpp"
#include "common/unicode.hpp"

namespace atb::protocol {

namespace {
// Keeps absence distinct from an empty string, so a missing alias ends up as JSON null. The copy
// also gives put_value_field the optional std::string that it has an overload for.
std::optional<std::string> owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}
}  // namespace

bool is_default_workspace(std::string_view workspace_id,
                          std::optional<std::string_view> default_workspace_id) {
  // Without a default id no workspace is the default, not even one whose id is empty.
  return default_workspace_id && *default_workspace_id == workspace_id;
}

std::vector<nlohmann::json> workspace_status_entries(std::span<const MembershipFields> memberships,
                                                     std::optional<std::string_view> default_workspace_id) {
  std::vector<nlohmann::json> out;
  out.reserve(memberships.size());
  for (const auto& m : memberships) {
    nlohmann::json obj = nlohmann::json::object();
    put_value_field(obj, "workspace_id", m.workspace_id);
    put_value_field(obj, "workspace_alias", owned(m.workspace_alias));
    put_value_field(obj, "self_name", m.self_name);
    put_value_field(obj, "self_agent_id", m.self_agent_id);
    put_value_field(obj, "authenticated", true);
    put_value_field(obj, "default", is_default_workspace(m.workspace_id, default_workspace_id));
    out.push_back(std::move(obj));
  }
  return out;
}

// Unlike the status entries, these carry each membership's api_key, so the result has to be
// handled as a secret.
std::vector<nlohmann::json> workspace_env_entries(std::span<const MembershipFields> memberships) {
  std::vector<nlohmann::json> out;
  out.reserve(memberships.size());
  for (const auto& m : memberships) {
    nlohmann::json obj = nlohmann::json::object();
    put_value_field(obj, "workspace_id", m.workspace_id);
    put_value_field(obj, "workspace_alias", owned(m.workspace_alias));
    put_value_field(obj, "api_key", m.api_key);
    out.push_back(std::move(obj));
  }
  return out;
}

std::string workspace_env_json(std::span<const MembershipFields> memberships) {
  nlohmann::json arr = nlohmann::json::array();
  for (auto& entry : workspace_env_entries(memberships)) arr.push_back(std::move(entry));
  // The replace handler substitutes U+FFFD for invalid UTF-8, where the default handler would
  // throw. An indent of -1 gives the compact form.
  return arr.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<MembershipSummary> membership_summaries(std::span<const MembershipFields> memberships,
                                                    std::optional<std::string_view> default_workspace_id) {
  std::vector<MembershipSummary> out;
  out.reserve(memberships.size());
  for (const auto& m : memberships) {
    // Copies the strings, so a summary may outlive the records that the views point into.
    out.push_back({std::string(m.workspace_id), owned(m.workspace_alias),
                   is_default_workspace(m.workspace_id, default_workspace_id)});
  }
  return out;
}

std::vector<std::string> channels_no_longer_used(std::span<const std::string> names,
                                                 std::span<const WorkerChannelsView> workers,
                                                 std::optional<std::string_view> default_workspace_id,
                                                 std::optional<std::string_view> leaving_workspace_id) {
  // Both sides fall back to the default before they are compared. With default "A", a leaving
  // worker without an id matches workers that name "A" and workers that name nothing.
  const auto target = leaving_workspace_id ? leaving_workspace_id : default_workspace_id;
  auto same_workspace = [&](const WorkerChannelsView& w) {
    const auto effective = w.workspace_id ? w.workspace_id : default_workspace_id;
    // With no default, workers without a workspace form a group of their own, which never matches
    // a worker that has an id.
    if (!effective && !target) return true;
    return effective && target && *effective == *target;
  };
  std::vector<std::string> out;
  for (const auto& name : names) {
    bool used = false;
    for (const auto& w : workers) {
      if (!same_workspace(w)) continue;
      for (const auto& channel : w.channels) {
        if (unicode::equals_ignore_ascii_case(channel, name)) {
          used = true;
          break;
        }
      }
      if (used) break;
    }
    // Keeps the caller's spelling, and a name given twice comes out twice. With no matching worker
    // every name is returned.
    if (!used) out.push_back(name);
  }
  return out;
}

// The returned views point into the strings of `names`, which must outlive the result and stay
// unmodified.
std::vector<std::string_view> extra_channels(std::span<const std::string> names) {
  std::vector<std::string_view> out;
  for (const auto& name : names) {
    if (name != "general" && name != "engineering") out.push_back(name);
  }
  return out;
}

}  // namespace atb::protocol
