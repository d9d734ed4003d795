#pragma once
// Frames a worker writes to its standard output for the broker, and the two
// frame types the broker puts on its own outbound channel for the local
// API's listeners. Payload builders put the members in the order the worker
// lists them; on the wire they come out in ascending key order.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "broker/protocol/value_enums.hpp"
#include "common/error.hpp"
#include "json/record.hpp"

namespace atb::protocol {

namespace frame_type {
inline constexpr std::string_view kWorkerReady = "worker_ready";
inline constexpr std::string_view kWorkerStream = "worker_stream";
inline constexpr std::string_view kDeliveryQueued = "delivery_queued";
inline constexpr std::string_view kDeliveryInjected = "delivery_injected";
inline constexpr std::string_view kDeliveryActive = "delivery_active";
inline constexpr std::string_view kDeliveryAck = "delivery_ack";
inline constexpr std::string_view kDeliveryVerified = "delivery_verified";
inline constexpr std::string_view kDeliveryFailed = "delivery_failed";
inline constexpr std::string_view kAgentIdle = "agent_idle";
inline constexpr std::string_view kAgentBlockedOnSend = "agent_blocked_on_send";
inline constexpr std::string_view kAgentContextLow = "agent_context_low";
inline constexpr std::string_view kAgentBlockedOnDialog = "agent_blocked_on_dialog";
inline constexpr std::string_view kAgentDialogCleared = "agent_dialog_cleared";
inline constexpr std::string_view kAgentExit = "agent_exit";
inline constexpr std::string_view kContinuityCommand = "continuity_command";
inline constexpr std::string_view kWorkerError = "worker_error";
inline constexpr std::string_view kWorkerExited = "worker_exited";
inline constexpr std::string_view kSnapshotResponse = "snapshot_response";
inline constexpr std::string_view kPong = "pong";
// On the broker's own outbound channel only.
inline constexpr std::string_view kEvent = "event";
inline constexpr std::string_view kError = "error";
}  // namespace frame_type

inline constexpr std::string_view kReadinessFallbackLog =
    "startup readiness timed out; emitting worker_ready fallback";

// worker_ready, in answer to init_worker.
nlohmann::json pty_worker_ready_payload(std::string_view name, std::optional<std::uint32_t> pid);
nlohmann::json headless_worker_ready_payload(std::string_view name);
nlohmann::json app_server_worker_ready_payload(std::string_view name, std::string_view session_id,
                                               std::optional<std::uint32_t> host_pid);

enum class WorkerStream { Stdout, Stderr };
nlohmann::json worker_stream_payload(WorkerStream stream, std::string_view chunk);

// delivery_queued and delivery_injected. The PTY worker names itself
// "worker_name" with an unsigned timestamp; the headless and app-server
// workers "agent" with a signed one (milliseconds since the Unix epoch).
nlohmann::json pty_delivery_step_payload(std::string_view delivery_id, std::string_view event_id,
                                         std::string_view worker_name, std::uint64_t timestamp_ms);
nlohmann::json headless_delivery_step_payload(std::string_view delivery_id, std::string_view event_id,
                                              std::string_view agent, std::int64_t timestamp_ms);

nlohmann::json delivery_active_payload(std::string_view delivery_id, std::string_view event_id,
                                       std::string_view pattern);
// "headless:" followed by the provider name.
std::string headless_activity_pattern(HeadlessProvider provider);

struct DeliveryAckPayload {
  std::string delivery_id;
  std::string event_id;
  bool operator==(const DeliveryAckPayload&) const = default;
};
constexpr auto json_record(const DeliveryAckPayload*) {
  using json::field;
  return json::record<DeliveryAckPayload>("DeliveryAckPayload",
                                          field("delivery_id", &DeliveryAckPayload::delivery_id),
                                          field("event_id", &DeliveryAckPayload::event_id));
}
nlohmann::json delivery_ack_payload_to_value(const DeliveryAckPayload& ack);
Result<DeliveryAckPayload> delivery_ack_payload_from_value(const nlohmann::json& value);

// delivery_verified after a seen echo: the two ids only.
nlohmann::json delivery_verified_payload(std::string_view delivery_id, std::string_view event_id);
// After a missed echo: "verification": "timeout_fallback" and
// "reason": "echo not detected within <n>s window".
nlohmann::json delivery_verified_timeout_payload(std::string_view delivery_id, std::string_view event_id,
                                                 std::uint64_t window_secs);

nlohmann::json delivery_failed_payload(std::string_view delivery_id, std::string_view event_id,
                                       std::string_view reason);
// Reasons and messages of the headless worker's failed runs.
std::string program_exit_reason(std::string_view program,
                                std::int64_t code);  // "<program> exited with code <code>"
std::string spawn_failed_message(std::string_view program, std::string_view error);
std::string wait_failed_message(std::string_view program, std::string_view error);
// "<program> was ended by signal <name>"
std::string program_signal_reason(std::string_view program, std::string_view signal_name);

nlohmann::json agent_idle_payload(std::uint64_t idle_secs);
// From the watchdog: also "reason": "no_output_timeout".
nlohmann::json agent_idle_watchdog_payload(std::uint64_t idle_secs);
std::string watchdog_idle_log(std::uint64_t secs);  // "watchdog: no PTY output for <n>s — marking idle"
inline constexpr std::string_view kWatchdogChildExitedLog = "watchdog: child process exited";

nlohmann::json agent_blocked_on_send_payload(std::uint64_t blocked_secs,
                                             std::uint64_t pending_delivery_count);
nlohmann::json agent_context_low_payload(std::uint8_t pct);
// A start-up dialog only a person may answer holds the agent's input, and its end.
// "dialog" is its first line as shown, "kind" a stable name of it.
nlohmann::json agent_dialog_payload(std::string_view dialog, std::string_view kind);

enum class AgentExitReason { AgentRequested, PtyClosed, ChildExited };
std::string_view agent_exit_reason_text(AgentExitReason reason);
// "last_output" is left out when none was captured, and never sent with agent_requested.
// "code" (exited) or "signal" ("SIGKILL", killed) only when the worker has the child's status.
nlohmann::json agent_exit_payload(AgentExitReason reason, const std::optional<std::string>& last_output = {},
                                  std::optional<std::int64_t> code = std::nullopt,
                                  const std::optional<std::string>& signal = std::nullopt);

nlohmann::json continuity_command_payload(std::string_view action, std::string_view content);

nlohmann::json worker_error_payload(std::string_view code, std::string_view message, bool retryable);

// PTY: both null; headless, app-server: the exit code and signal when known.
nlohmann::json worker_exited_payload(std::optional<std::int64_t> code,
                                     const std::optional<std::string>& signal);

struct ScreenSnapshot {
  SnapshotFormat format = SnapshotFormat::Plain;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  std::uint16_t cursor_row = 1;  // counted from 1
  std::uint16_t cursor_col = 1;  // counted from 1
  std::string screen;            // plain text, or Base64 of the coloured text for ansi
};
nlohmann::json snapshot_response_payload(const ScreenSnapshot& snapshot);

nlohmann::json pong_payload(std::uint64_t ts_ms);

// The broker's "error" frame payload; "data" null when none is given.
nlohmann::json error_frame_payload(std::string_view code, std::string_view message, bool retryable,
                                   std::optional<nlohmann::json> data = std::nullopt);

}  // namespace atb::protocol
