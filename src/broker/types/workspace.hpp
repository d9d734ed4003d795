/*
 * Defines the records that carry workspace identity and secrets, and describes their JSON forms.
 * Each json_record overload ties JSON keys to struct members, so reading and writing share one
 * table, and the Codec specialisation supplies the form of UtcTime members such as updated_at.
 * SpawnParams and ReleaseParams carry action arguments. AgentRegistration is plain data passed to
 * build_workspace_membership, which yields a WorkspaceMembership.
 */
#pragma once
// Workspace entries and credentials, the service's action parameters, and the
// broker's registration in one workspace.

#include <optional>
#include <string>
#include <vector>

#include "broker/types/utc_time.hpp"
#include "json/json.hpp"

namespace atb::json {

// An RFC 3339 date and time with any offset, held in UTC; written in UTC.
template <>
struct Codec<types::UtcTime> {
  template <class Src>
  static bool read(Src& s, types::UtcTime& out) {
    std::string text;
    if (!s.read_string(text, Expect{"an RFC 3339 formatted date and time string"})) return false;
    auto parsed = types::parse_rfc3339(text);
    // A text that is a string but no valid time fails with the parser's own message, and `out` is
    // left untouched.
    if (auto* e = std::get_if<types::TimeParseError>(&parsed)) return s.fail_here(e->message);
    out = std::get<types::UtcTime>(parsed);
    return true;
  }
  static void write(JsonTextWriter& w, const types::UtcTime& v) { w.string(types::format_rfc3339_utc(v)); }
  // Uses the same formatter as write, so a time has one spelling whether it is streamed or built
  // as a JSON value.
  static nlohmann::json to_value(const types::UtcTime& v) { return types::format_rfc3339_utc(v); }
};

}  // namespace atb::json

namespace atb::types {

struct WorkspaceSource {
  std::optional<std::string> workspace_id;     // also "workspaceId"
  std::optional<std::string> workspace_alias;  // also "workspaceAlias"
  std::string api_key;
  bool operator==(const WorkspaceSource&) const = default;
};

// The pointer parameter only picks the overload by type; its value is never read. Of the three
// keys, api_key alone is not marked defaulted.
constexpr auto json_record(const WorkspaceSource*) {
  using json::field;
  using R = WorkspaceSource;
  return json::record<R>("WorkspaceSource",
                         field("workspace_id", &R::workspace_id).alias("workspaceId").defaulted(),
                         field("workspace_alias", &R::workspace_alias).alias("workspaceAlias").defaulted(),
                         field("api_key", &R::api_key));
}

struct WorkspaceCredential {
  std::string workspace_id;
  std::optional<std::string> workspace_alias;  // also "workspaceAlias"
  std::string agent_id;
  std::string api_key;
  std::optional<std::string> agent_name;
  std::optional<std::string> agent_token;
  UtcTime updated_at{};
  // Compares every member, so two credentials that differ only in updated_at or in a token are
  // unequal.
  bool operator==(const WorkspaceCredential&) const = default;
};

// Only "workspace_id" names a credential's workspace (no camel-case alias).
constexpr auto json_record(const WorkspaceCredential*) {
  using json::field;
  using R = WorkspaceCredential;
  // updated_at is not marked defaulted, so its `{}` initialiser matters for objects built in code
  // rather than for ones read from JSON.
  return json::record<R>("WorkspaceCredential", field("workspace_id", &R::workspace_id),
                         field("workspace_alias", &R::workspace_alias).alias("workspaceAlias").defaulted(),
                         field("agent_id", &R::agent_id), field("api_key", &R::api_key),
                         field("agent_name", &R::agent_name).defaulted(),
                         field("agent_token", &R::agent_token).defaulted(),
                         field("updated_at", &R::updated_at));
}

struct SpawnParams {
  std::string name;
  std::string cli;
  std::vector<std::string> args;
  bool operator==(const SpawnParams&) const = default;
};

// Only args is marked defaulted, which leaves an empty vector for a command without arguments.
constexpr auto json_record(const SpawnParams*) {
  using json::field;
  using R = SpawnParams;
  return json::record<R>("SpawnParams", field("name", &R::name), field("cli", &R::cli),
                         field("args", &R::args).defaulted());
}

struct ReleaseParams {
  std::string name;
  bool operator==(const ReleaseParams&) const = default;
};
constexpr auto json_record(const ReleaseParams*) {
  return json::record<ReleaseParams>("ReleaseParams", json::field("name", &ReleaseParams::name));
}

// What a successful registration of the broker's agent reports.
struct AgentRegistration {
  std::string agent_id;
  std::string agent_name;
  std::string agent_token;
  std::optional<std::string> workspace_id;
};

// Holds the members of WorkspaceCredential plus registration_token. It has no json_record here,
// unlike the credential.
struct WorkspaceMembership {
  std::string workspace_id;
  std::optional<std::string> workspace_alias;
  std::string agent_id;
  std::string api_key;
  std::optional<std::string> agent_name;
  std::optional<std::string> agent_token;
  UtcTime updated_at{};
  std::string registration_token;
};

// Takes its arguments by value, so a caller can move strings in. The known id and the
// registration's id are both optional, while the membership's workspace_id is a plain string.
WorkspaceMembership build_workspace_membership(std::string workspace_key,
                                               std::optional<std::string> known_workspace_id,
                                               AgentRegistration registration);

}  // namespace atb::types
