/*
 * Wraps the broker's start and stop as typed events for the given telemetry client; the stop event
 * carries uptime and spawn count.
 */
#include "broker/runtime/telemetry_events.hpp"

namespace atb::runtime {

void track_broker_start(const telemetry::TelemetryClient& client) {
  telemetry::track_event(client, telemetry::BrokerStart{});
}

void track_broker_stop(const telemetry::TelemetryClient& client, std::uint64_t uptime_seconds,
                       std::uint32_t agent_spawn_count) {
  telemetry::track_event(client, telemetry::BrokerStop{uptime_seconds, agent_spawn_count});
}

}  // namespace atb::runtime
