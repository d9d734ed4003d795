#pragma once
// The broker's persisted record of each agent it started, kept in the loop
// state's `agents` map and written to the state file when the runtime folder
// is persistent; and the two-key look-up of a per-workspace value.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "broker/types/broker_state.hpp"
#include "common/error.hpp"

namespace atb::runtime {
struct BrokerLoopState;
}

namespace atb::requests {

// Whole seconds since the Unix epoch; 0 before it.
std::uint64_t unix_seconds_now();

// Sets the record's runtime, parent, channels, pid and `AgentSpec` (its
// channels replaced by `channels`); a new record starts now, with no
// restart policy and no first task.
void store_agent_record(std::map<std::string, types::PersistedAgent>& agents, const std::string& name,
                        std::optional<std::string> parent, types::AgentSpec spec,
                        std::optional<std::uint32_t> pid, const std::vector<std::string>& channels);

// A fresh record of a just-started agent, replacing any earlier one: it
// starts now, with the spec's runtime and channels and `initial_task`.
void replace_agent_record(std::map<std::string, types::PersistedAgent>& agents, const std::string& name,
                          std::string parent, types::AgentSpec spec, std::optional<std::uint32_t> pid,
                          std::optional<std::string> initial_task);

// Points a headless agent's record at the process that holds it now: the
// worker of its current run, or this broker between runs, so that a broker
// started later on the same file keeps the agent exactly while this one
// lives. True when the record changed (the caller saves it).
bool follow_headless_run(runtime::BrokerLoopState& state, const std::string& name);

// Writes the state file when the runtime folder is persistent; otherwise does nothing.
Result<void> save_state_if_persistent(const runtime::BrokerLoopState& state);

// The value under `first`, else under `second`, else `fallback` (exact keys).
template <class V>
const V& lookup_either_name(const std::map<std::string, V>& map, const std::optional<std::string>& first,
                            const std::optional<std::string>& second, const V& fallback) {
  for (const auto* key : {&first, &second}) {
    if (!*key) continue;
    auto it = map.find(**key);
    if (it != map.end()) return it->second;
  }
  return fallback;
}

}  // namespace atb::requests
