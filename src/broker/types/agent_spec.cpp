#include "broker/types/agent_spec.hpp"

#include <array>

namespace atb::types {

namespace {

constexpr std::array<std::string_view, 2> kRuntimes{"pty", "headless"};
constexpr std::array<std::string_view, 2> kProviders{"claude", "opencode"};

const RecordDesc<AgentSpec>& desc() {
  using R = AgentSpec;
  static const RecordDesc<R> d{
      "AgentSpec",
      {
          {"name", {}, Presence::Required, [](In& in, R& r) { return read_str(in, r.name); }},
          {"runtime", {}, Presence::Required, [](In& in, R& r) { return read_agent_runtime(in, r.runtime); }},
          {"provider", {}, Presence::OptionalDefaulted,
           [](In& in, R& r) {
             return read_optional(in, r.provider, [](In& i, HeadlessProvider& p) { return read_enum(i, kProviders, p); });
           }},
          {"cli", {}, Presence::OptionalDefaulted, [](In& in, R& r) { return read_opt_str(in, r.cli); }},
          {"session_id", {"sessionId"}, Presence::OptionalDefaulted,
           [](In& in, R& r) { return read_opt_str(in, r.session_id); }},
          {"harnessConfig", {"harnessPlan", "harness_config", "harness_plan"}, Presence::OptionalDefaulted,
           [](In& in, R& r) { return read_optional(in, r.harness_config, read_resolved_harness_config); }},
          {"model", {}, Presence::Optional, [](In& in, R& r) { return read_opt_str(in, r.model); }},
          {"cwd", {}, Presence::Optional, [](In& in, R& r) { return read_opt_str(in, r.cwd); }},
          {"team", {}, Presence::Optional, [](In& in, R& r) { return read_opt_str(in, r.team); }},
          {"shadow_of", {}, Presence::Optional, [](In& in, R& r) { return read_opt_str(in, r.shadow_of); }},
          {"shadow_mode", {}, Presence::Optional, [](In& in, R& r) { return read_opt_str(in, r.shadow_mode); }},
          {"args", {}, Presence::Defaulted, [](In& in, R& r) { return read_str_list(in, r.args); }},
          {"channels", {}, Presence::Defaulted, [](In& in, R& r) { return read_str_list(in, r.channels); }},
          {"restart_policy", {}, Presence::OptionalDefaulted,
           [](In& in, R& r) { return read_optional(in, r.restart_policy, read_restart_policy); }},
      }};
  return d;
}

template <class J>
J spec_object(const AgentSpec& s) {
  J v = J::object();
  v["name"] = s.name;
  v["runtime"] = to_string(s.runtime);
  if (s.provider) v["provider"] = to_string(*s.provider);
  v["cli"] = s.cli ? J(*s.cli) : J(nullptr);
  if (s.session_id) v["session_id"] = *s.session_id;
  if (s.harness_config) {
    if constexpr (std::is_same_v<J, OrderedJson>) v["harnessConfig"] = resolved_harness_config_text(*s.harness_config);
    else v["harnessConfig"] = resolved_harness_config_to_value(*s.harness_config);
  }
  if (s.model) v["model"] = *s.model;
  if (s.cwd) v["cwd"] = *s.cwd;
  if (s.team) v["team"] = *s.team;
  if (s.shadow_of) v["shadow_of"] = *s.shadow_of;
  if (s.shadow_mode) v["shadow_mode"] = *s.shadow_mode;
  J args = J::array();
  for (const auto& a : s.args) args.push_back(a);
  v["args"] = std::move(args);
  J channels = J::array();
  for (const auto& c : s.channels) channels.push_back(c);
  v["channels"] = std::move(channels);
  if (s.restart_policy) {
    if constexpr (std::is_same_v<J, OrderedJson>) v["restart_policy"] = restart_policy_text(*s.restart_policy);
    else v["restart_policy"] = restart_policy_to_value(*s.restart_policy);
  }
  return v;
}

}  // namespace

std::string_view to_string(AgentRuntime v) { return kRuntimes[static_cast<size_t>(v)]; }
std::string_view to_string(HeadlessProvider v) { return kProviders[static_cast<size_t>(v)]; }
bool read_agent_runtime(In& in, AgentRuntime& out) { return read_enum(in, kRuntimes, out); }

bool read_agent_spec(In& in, AgentSpec& out) { return read_record(in, desc(), out); }
ReadResult<AgentSpec> agent_spec_from_text(std::string_view text) {
  return read_text<AgentSpec>(text, read_agent_spec);
}

JsonValue agent_spec_to_value(const AgentSpec& spec) { return spec_object<JsonValue>(spec); }
OrderedJson agent_spec_text(const AgentSpec& spec) { return spec_object<OrderedJson>(spec); }

JsonValue headless_provider_to_value(const std::optional<HeadlessProvider>& provider) {
  if (!provider) return nullptr;
  return std::string(to_string(*provider));
}

}  // namespace atb::types
