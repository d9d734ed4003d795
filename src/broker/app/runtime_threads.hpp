#pragma once
// How many threads a process's runtime gets, by the mode it runs.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace atb::app {

// A usage event may be sent: a write key is set.
bool usage_telemetry_possible();

// For the process that runs `args` (the program's path first); none means
// one per processor. A worker's agent is served by threads of the worker's
// own, so its runtime carries only the usage event, and none without one;
// a wrap session runs on one strand beside the service connection.
std::optional<size_t> runtime_threads_for(const std::vector<std::string>& args);

}  // namespace atb::app
