#pragma once
// The broker's description of one agent it runs.

#include <optional>
#include <string>
#include <vector>

#include "broker/types/harness_config.hpp"
#include "broker/types/restart_policy.hpp"

namespace atb::types {

enum class AgentRuntime { Pty, Headless };
enum class HeadlessProvider { Claude, Opencode };

struct AgentSpec {
  std::string name;
  AgentRuntime runtime = AgentRuntime::Pty;
  std::optional<HeadlessProvider> provider;
  std::optional<std::string> cli;
  std::optional<std::string> session_id;
  std::optional<ResolvedHarnessConfig> harness_config;  // "harnessConfig"
  std::optional<std::string> model;
  std::optional<std::string> cwd;
  std::optional<std::string> team;
  std::optional<std::string> shadow_of;
  std::optional<std::string> shadow_mode;
  std::vector<std::string> args;
  std::vector<std::string> channels;
  std::optional<RestartPolicy> restart_policy;

  bool operator==(const AgentSpec&) const = default;
};

}  // namespace atb::types

#include "broker/types/record_io.hpp"

namespace atb::types {

std::string_view to_string(AgentRuntime v);
std::string_view to_string(HeadlessProvider v);
bool read_agent_runtime(In& in, AgentRuntime& out);

// Object or array form; "struct AgentSpec" otherwise.
bool read_agent_spec(In& in, AgentSpec& out);
ReadResult<AgentSpec> agent_spec_from_text(std::string_view text);

// The init_worker form (credentials of a harness included).
JsonValue agent_spec_to_value(const AgentSpec& spec);
JsonValue headless_provider_to_value(const std::optional<HeadlessProvider>& provider);
// The state-file form, keys in declaration order.
OrderedJson agent_spec_text(const AgentSpec& spec);

}  // namespace atb::types
