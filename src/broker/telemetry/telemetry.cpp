/*
 * Passes each event to the shared sender as a finished capture body built from the state's key and
 * identity; without a state or sender the event is dropped.
 */
#include "broker/telemetry/telemetry.hpp"

#include "broker/telemetry/capture.hpp"
#include "broker/telemetry/client_state.hpp"

namespace atb::telemetry {

const TelemetryIdentity& TelemetryClient::identity() const {
  static const TelemetryIdentity kOff{};
  return state_ ? state_->identity : kOff;
}

void track_event(const TelemetryClient& client, TelemetryEvent event) {
  const auto& state = client.state_;
  if (!state || !state->sender) return;
  state->sender->push(capture_body(state->api_key, state->identity, event));
}

}  // namespace atb::telemetry
