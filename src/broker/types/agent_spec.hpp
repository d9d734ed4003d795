#pragma once
// The broker's description of one agent it runs.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/protocol/value_enums.hpp"
#include "broker/types/harness_config.hpp"
#include "broker/types/restart_policy.hpp"
#include "json/json.hpp"

namespace atb::types {

enum class AgentRuntime { Pty, Headless };
constexpr auto json_enum(const AgentRuntime*) {
  return json::enumeration<AgentRuntime>({{AgentRuntime::Pty, "pty"}, {AgentRuntime::Headless, "headless"}});
}

using HeadlessProvider = protocol::HeadlessProvider;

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

// The five fields from `model` on have no default, so an array form needs at
// least eleven elements. Only "cli" is written as null when absent.
constexpr auto json_record(const AgentSpec*) {
  using json::field;
  using R = AgentSpec;
  return json::record<R>(
      "AgentSpec", field("name", &R::name), field("runtime", &R::runtime),
      field("provider", &R::provider).defaulted().omit_if_absent(), field("cli", &R::cli).defaulted(),
      field("session_id", &R::session_id).alias("sessionId").defaulted().omit_if_absent(),
      field("harnessConfig", &R::harness_config)
          .alias("harnessPlan")
          .alias("harness_config")
          .alias("harness_plan")
          .defaulted()
          .omit_if_absent(),
      field("model", &R::model).omit_if_absent(), field("cwd", &R::cwd).omit_if_absent(),
      field("team", &R::team).omit_if_absent(), field("shadow_of", &R::shadow_of).omit_if_absent(),
      field("shadow_mode", &R::shadow_mode).omit_if_absent(), field("args", &R::args).defaulted(),
      field("channels", &R::channels).defaulted(),
      field("restart_policy", &R::restart_policy).defaulted().omit_if_absent());
}

// The init_worker form (credentials of a harness included).
nlohmann::json agent_spec_to_value(const AgentSpec& spec);
// "claude", "opencode", or null when absent.
nlohmann::json headless_provider_to_value(const std::optional<HeadlessProvider>& provider);

// Why a name cannot be an agent's, or nothing when it can. A name reaches the
// agent's argv and environment, log file names and terminal lines, so
// control characters (C0, DEL, C1) are refused where it enters.
std::optional<std::string> agent_name_refusal(std::string_view name);

// Why a text cannot name a channel, or nothing when it can. One leading '#'
// is allowed ("ops" and "#ops" name the same channel). A channel name goes
// into the service's URLs, the stream's subscriptions and log lines: an
// empty or blank name, control characters, and path-like names ('/', "." or
// "..") are refused where they enter.
std::optional<std::string> channel_name_refusal(std::string_view name);
// The first refusal among the names, or nothing when all are valid.
std::optional<std::string> channel_list_refusal(const std::vector<std::string>& names);

}  // namespace atb::types
