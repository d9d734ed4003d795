#pragma once
// The per-process usage-telemetry handle. For now every handle is switched
// off: events are accepted and dropped.

#include <memory>
#include <string>
#include <variant>

namespace atb::telemetry {

// Recorded once per process, right before the mode starts.
struct CliCommandRun {
  std::string command_name;
};

using TelemetryEvent = std::variant<CliCommandRun>;

class TelemetryClient {
 public:
  TelemetryClient() = default;
  // False when telemetry is switched off: recording then does nothing.
  bool enabled() const { return state_ != nullptr; }

 private:
  struct State;
  friend void track_event(const TelemetryClient& client, TelemetryEvent event);
  // Shared by every copy; the last one released closes the queue.
  std::shared_ptr<State> state_;
};

// Never fails.
TelemetryClient init_telemetry();
// Never blocks and never fails; does nothing on a switched-off handle.
void track_event(const TelemetryClient& client, TelemetryEvent event);

}  // namespace atb::telemetry
