#include "broker/types/workspace.hpp"

namespace atb::types {

namespace {

bool read_utc_time(In& in, UtcTime& out) {
  std::string text;
  if (!in.read_string(text, "an RFC 3339 formatted date and time string")) return false;
  auto parsed = parse_rfc3339(text);
  if (auto* e = std::get_if<TimeParseError>(&parsed)) return in.fail(e->message);
  out = std::get<UtcTime>(parsed);
  return true;
}

const RecordDesc<WorkspaceSource>& source_desc() {
  using R = WorkspaceSource;
  static const RecordDesc<R> d{
      "WorkspaceSource",
      {
          {"workspace_id", {"workspaceId"}, Presence::OptionalDefaulted,
           [](In& in, R& r) { return read_opt_str(in, r.workspace_id); }},
          {"workspace_alias", {"workspaceAlias"}, Presence::OptionalDefaulted,
           [](In& in, R& r) { return read_opt_str(in, r.workspace_alias); }},
          {"api_key", {}, Presence::Required, [](In& in, R& r) { return read_str(in, r.api_key); }},
      }};
  return d;
}

const RecordDesc<WorkspaceCredential>& credential_desc() {
  using R = WorkspaceCredential;
  static const RecordDesc<R> d{
      "WorkspaceCredential",
      {
          {"workspace_id", {}, Presence::Required, [](In& in, R& r) { return read_str(in, r.workspace_id); }},
          {"workspace_alias", {"workspaceAlias"}, Presence::OptionalDefaulted,
           [](In& in, R& r) { return read_opt_str(in, r.workspace_alias); }},
          {"agent_id", {}, Presence::Required, [](In& in, R& r) { return read_str(in, r.agent_id); }},
          {"api_key", {}, Presence::Required, [](In& in, R& r) { return read_str(in, r.api_key); }},
          {"agent_name", {}, Presence::OptionalDefaulted,
           [](In& in, R& r) { return read_opt_str(in, r.agent_name); }},
          {"agent_token", {}, Presence::OptionalDefaulted,
           [](In& in, R& r) { return read_opt_str(in, r.agent_token); }},
          {"updated_at", {}, Presence::Required, [](In& in, R& r) { return read_utc_time(in, r.updated_at); }},
      }};
  return d;
}

const RecordDesc<SpawnParams>& spawn_desc() {
  using R = SpawnParams;
  static const RecordDesc<R> d{"SpawnParams",
                               {
                                   {"name", {}, Presence::Required, [](In& in, R& r) { return read_str(in, r.name); }},
                                   {"cli", {}, Presence::Required, [](In& in, R& r) { return read_str(in, r.cli); }},
                                   {"args", {}, Presence::Defaulted,
                                    [](In& in, R& r) { return read_str_list(in, r.args); }},
                               }};
  return d;
}

const RecordDesc<ReleaseParams>& release_desc() {
  using R = ReleaseParams;
  static const RecordDesc<R> d{
      "ReleaseParams", {{"name", {}, Presence::Required, [](In& in, R& r) { return read_str(in, r.name); }}}};
  return d;
}

template <class T>
ReadResult<T> from_value(const JsonValue& v, const RecordDesc<T>& desc) {
  return read_value<T>(v, [&desc](In& in, T& out) { return read_record(in, desc, out); });
}

}  // namespace

ReadResult<WorkspaceSource> workspace_source_from_value(const JsonValue& v) { return from_value(v, source_desc()); }
ReadResult<WorkspaceCredential> workspace_credential_from_value(const JsonValue& v) {
  return from_value(v, credential_desc());
}
ReadResult<SpawnParams> spawn_params_from_value(const JsonValue& v) { return from_value(v, spawn_desc()); }
ReadResult<ReleaseParams> release_params_from_value(const JsonValue& v) { return from_value(v, release_desc()); }

WorkspaceMembership build_workspace_membership(std::string workspace_key, std::optional<std::string> known_workspace_id,
                                               AgentRegistration registration) {
  WorkspaceMembership m;
  if (registration.workspace_id) m.workspace_id = std::move(*registration.workspace_id);
  else if (known_workspace_id) m.workspace_id = std::move(*known_workspace_id);
  else m.workspace_id = "ws_unknown";
  m.agent_id = std::move(registration.agent_id);
  m.api_key = std::move(workspace_key);
  m.registration_token = registration.agent_token;
  m.agent_name = std::move(registration.agent_name);
  m.agent_token = std::move(registration.agent_token);
  m.updated_at = utc_now();
  return m;
}

}  // namespace atb::types
