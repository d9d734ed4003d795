#include "broker/telemetry/telemetry.hpp"

namespace atb::telemetry {

struct TelemetryClient::State {};

TelemetryClient init_telemetry() {
  return TelemetryClient{};
}

void track_event(const TelemetryClient& client, TelemetryEvent event) {
  if (!client.enabled()) return;
  (void)event;
}

}  // namespace atb::telemetry
