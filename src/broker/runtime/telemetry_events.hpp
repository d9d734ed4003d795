#pragma once
// The broker's own usage events.

#include <cstdint>

#include "broker/telemetry/telemetry.hpp"

namespace atb::runtime {

void track_broker_start(const telemetry::TelemetryClient& client);
void track_broker_stop(const telemetry::TelemetryClient& client, std::uint64_t uptime_seconds,
                       std::uint32_t agent_spawn_count);

}  // namespace atb::runtime
