#pragma once
// The broker's state file: every agent it has started.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/types/agent_spec.hpp"
#include "json/json.hpp"

namespace atb::types {

struct PersistedAgent {
  AgentRuntime runtime = AgentRuntime::Pty;
  std::optional<std::string> parent;
  std::vector<std::string> channels;
  std::optional<std::uint32_t> pid;
  std::optional<std::uint64_t> started_at;  // whole seconds since the Unix epoch
  std::optional<AgentSpec> spec;
  std::optional<RestartPolicy> restart_policy;
  std::optional<std::string> initial_task;

  bool operator==(const PersistedAgent&) const = default;
};

// An array form needs runtime, parent and channels; the rest may be left off.
constexpr auto json_record(const PersistedAgent*) {
  using json::field;
  using R = PersistedAgent;
  return json::record<R>("PersistedAgent", field("runtime", &R::runtime), field("parent", &R::parent),
                         field("channels", &R::channels), field("pid", &R::pid).defaulted(),
                         field("started_at", &R::started_at).defaulted(),
                         field("spec", &R::spec).defaulted().omit_if_absent(),
                         field("restart_policy", &R::restart_policy).defaulted().omit_if_absent(),
                         field("initial_task", &R::initial_task).defaulted().omit_if_absent());
}

struct BrokerState {
  std::map<std::string, PersistedAgent>
      agents;  // keyed by agent name; a name given twice keeps the later entry
  bool operator==(const BrokerState&) const = default;
};
constexpr auto json_record(const BrokerState*) {
  return json::record<BrokerState>("BrokerState", json::field("agents", &BrokerState::agents));
}

// The bytes of a state file.
json::JsonResult<BrokerState> broker_state_from_slice(std::string_view bytes);
// Pretty text of the whole file; app-server credentials are left out.
std::string broker_state_to_text(const BrokerState& state);

}  // namespace atb::types
