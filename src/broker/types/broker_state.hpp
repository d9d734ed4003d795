#pragma once
// The broker's state file: every agent it has started.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "broker/types/agent_spec.hpp"

namespace atb::types {

struct PersistedAgent {
  AgentRuntime runtime = AgentRuntime::Pty;
  std::optional<std::string> parent;
  std::vector<std::string> channels;
  std::optional<uint32_t> pid;
  std::optional<uint64_t> started_at;  // whole seconds since the Unix epoch
  std::optional<AgentSpec> spec;
  std::optional<RestartPolicy> restart_policy;
  std::optional<std::string> initial_task;

  bool operator==(const PersistedAgent&) const = default;
};

struct BrokerState {
  std::map<std::string, PersistedAgent> agents;  // keyed by agent name
  bool operator==(const BrokerState&) const = default;
};

}  // namespace atb::types

#include "broker/types/record_io.hpp"

namespace atb::types {

bool read_persisted_agent(In& in, PersistedAgent& out);
// The bytes of a state file.
ReadResult<BrokerState> broker_state_from_slice(std::string_view bytes);
OrderedJson persisted_agent_text(const PersistedAgent& agent);
// Pretty text of the whole file; app-server credentials are left out.
std::string broker_state_to_text(const BrokerState& state);

}  // namespace atb::types
