#pragma once
// The per-process usage-telemetry handle and the events it records.
//
// A producer does two things:
//   1. keep a copy of the process's `TelemetryClient` (copies are cheap and
//      share one sending end);
//   2. call `track_event(client, telemetry::BrokerStart{})` (or any other
//      event below) wherever the event happens.
// `track_event` never blocks, never does I/O and never fails, so it may be
// called from the broker's main loop or any other thread. A switched-off
// handle (opt-out, no write key, or a default-constructed one) drops events.
//
// Every handle must be released before the asynchronous runtime it was made
// on is destroyed; queued events still unsent at that point are lost.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace atb::telemetry {

// Who caused a spawn or a release.
enum class TelemetrySource { HumanCli, HumanDashboard, Agent, Protocol };
// "human_cli", "human_dashboard", "agent", "protocol".
std::string_view telemetry_source_text(TelemetrySource source);

struct BrokerStart {};
struct BrokerStop {
  std::uint64_t uptime_seconds = 0;
  std::uint32_t agent_spawn_count = 0;
};
struct AgentSpawn {
  std::string cli;
  std::string runtime;
  TelemetrySource spawn_source = TelemetrySource::HumanCli;
  bool has_task = false;
  bool is_shadow = false;
};
struct AgentRelease {
  std::string cli;
  std::string release_reason;
  std::uint64_t lifetime_seconds = 0;
  TelemetrySource release_source = TelemetrySource::HumanCli;
};
struct AgentCrash {
  std::string cli;
  std::optional<std::int32_t> exit_code;  // sent as null when absent
  std::uint64_t lifetime_seconds = 0;
};
struct MessageSend {
  bool is_broadcast = false;
  bool has_thread = false;
};
// Recorded once per process, right before the mode starts.
struct CliCommandRun {
  std::string command_name;
};

using TelemetryEvent =
    std::variant<BrokerStart, BrokerStop, AgentSpawn, AgentRelease, AgentCrash, MessageSend, CliCommandRun>;

// The values every event of this process carries.
struct TelemetryIdentity {
  std::string distinct_id;  // "unknown" without a home folder; empty when switched off
  std::string orchestrator_harness = "unknown";
  std::optional<std::string> cli_version;
  std::optional<std::string> sdk_version;
  std::optional<std::string> os_version;
};

class CaptureQueue;

class TelemetryClient {
 public:
  // The switched-off handle.
  TelemetryClient() = default;

  bool enabled() const { return state_ != nullptr; }
  // Empty texts and "unknown" harness on a switched-off handle.
  const TelemetryIdentity& identity() const;

  struct State;
  explicit TelemetryClient(std::shared_ptr<const State> state) : state_(std::move(state)) {}

 private:
  friend void track_event(const TelemetryClient& client, TelemetryEvent event);
  // Shared by every copy; releasing the last one closes the queue, and the
  // sender ends once what was queued has been sent.
  std::shared_ptr<const State> state_;
};

// Decides from the environment and the files under $HOME whether telemetry
// is on, shows the first-run notice and starts the sender on the given
// asynchronous runtime (the process's). Never fails.
TelemetryClient init_telemetry(boost::asio::io_context& context);

// Never blocks and never fails; does nothing on a switched-off handle.
void track_event(const TelemetryClient& client, TelemetryEvent event);

}  // namespace atb::telemetry
