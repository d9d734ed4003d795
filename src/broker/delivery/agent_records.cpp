/*
 * Keeps the broker's saved records of its agents in step with the running processes. Records are
 * written in two ways, by updating an entry in place or by replacing it whole, and
 * follow_headless_run later adjusts the pid of a headless agent. These functions change memory
 * only; save_state_if_persistent is the separate step that writes the state to disk.
 */
#include "broker/delivery/agent_records.hpp"

#include <unistd.h>

#include <chrono>

#include "broker/loop_state/loop_state.hpp"
#include "broker/loop_state/state_file.hpp"

namespace atb::requests {

std::uint64_t unix_seconds_now() {
  auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // A system clock set before 1970 gives 0, not a huge unsigned number.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

void store_agent_record(std::map<std::string, types::PersistedAgent>& agents, const std::string& name,
                        std::optional<std::string> parent, types::AgentSpec spec,
                        std::optional<std::uint32_t> pid, const std::vector<std::string>& channels) {
  // The channels passed in override those in the spec, so the record and its spec hold the same
  // list.
  spec.channels = channels;
  auto [it, inserted] = agents.try_emplace(name);
  auto& record = it->second;
  // An existing entry keeps its start time, and fields not assigned here, such as initial_task,
  // survive as well. The pid is overwritten even when none is given.
  if (inserted) record.started_at = unix_seconds_now();
  record.runtime = spec.runtime;
  record.parent = std::move(parent);
  record.channels = channels;
  record.pid = pid;
  record.spec = std::move(spec);
}

void replace_agent_record(std::map<std::string, types::PersistedAgent>& agents, const std::string& name,
                          std::string parent, types::AgentSpec spec, std::optional<std::uint32_t> pid,
                          std::optional<std::string> initial_task) {
  // Starts from a fresh record, so nothing of an earlier entry with this name is carried over and
  // the start time is always new.
  types::PersistedAgent record;
  record.runtime = spec.runtime;
  record.parent = std::move(parent);
  record.channels = spec.channels;
  record.pid = pid;
  record.started_at = unix_seconds_now();
  // The spec is moved last, because its runtime and channels are read above.
  record.spec = std::move(spec);
  record.initial_task = std::move(initial_task);
  agents.insert_or_assign(name, std::move(record));
}

bool follow_headless_run(runtime::BrokerLoopState& state, const std::string& name) {
  // Called for every worker frame: the record is looked up only for a headless worker.
  auto handle = state.workers.workers.find(name);
  if (handle == state.workers.workers.end() || !handle->second.headless) return false;
  auto record = state.broker_state.agents.find(name);
  if (record == state.broker_state.agents.end()) return false;
  // With no child process running, the broker's own pid stands as the holder.
  const std::uint32_t holder = handle->second.child.id().value_or(static_cast<std::uint32_t>(::getpid()));
  // An unchanged pid leaves the start time alone; true means that the record was altered.
  if (record->second.pid == holder) return false;
  record->second.pid = holder;
  // The reaper takes a process started after this instant for another one.
  record->second.started_at = unix_seconds_now();
  return true;
}

Result<void> save_state_if_persistent(const runtime::BrokerLoopState& state) {
  // With persistence off, skipping the write counts as success.
  if (!state.runtime_paths.persist) return ok();
  return runtime::save_broker_state(state.broker_state, state.runtime_paths.state_path);
}

}  // namespace atb::requests
