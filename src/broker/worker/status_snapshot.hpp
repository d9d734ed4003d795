#pragma once
// The JSON summary of one worker for the status and agent-list answers.

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <string_view>

#include "broker/worker/worker_registry.hpp"

namespace atb::worker {

nlohmann::json worker_status_snapshot(std::string_view name, const WorkerHandle& handle);

// Wall-clock time of a monotonic instant: now minus the time elapsed since it,
// in RFC 3339 ending in "Z". An elapsed time beyond 64-bit milliseconds counts as zero.
std::string instant_as_utc_text(SteadyClock::time_point instant);

}  // namespace atb::worker
