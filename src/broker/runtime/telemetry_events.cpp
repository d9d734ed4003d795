#include "broker/runtime/telemetry_events.hpp"

namespace atb::runtime {

// The telemetry handle of this build knows only the command-run event; the
// broker's start and stop are recorded here once it offers them.
void track_broker_start(const telemetry::TelemetryClient&) {}

void track_broker_stop(const telemetry::TelemetryClient&, std::uint64_t, std::uint32_t) {}

}  // namespace atb::runtime
