#pragma once
// The state file: loading, saving through a temporary file, reaping agents
// whose process is gone, and moving an unparsable runtime file aside.

#include <filesystem>
#include <string>
#include <vector>

#include "broker/types/broker_state.hpp"
#include "common/error.hpp"

namespace atb::runtime {

Result<types::BrokerState> load_broker_state(const std::filesystem::path& path);
Result<void> save_broker_state(const types::BrokerState& state, const std::filesystem::path& path);
// Removes the agents whose record has no pid, or whose pid no longer names
// the process it recorded (ended, or taken by a later one); their names in map order.
std::vector<std::string> reap_dead_agents(types::BrokerState& state);

// Renames `path` to "<path>.corrupt-<unix ms>" and warns with the error, so a
// later save does not silently overwrite what could not be read.
void move_corrupt_file_aside(const std::filesystem::path& path, const std::string& error);

}  // namespace atb::runtime
