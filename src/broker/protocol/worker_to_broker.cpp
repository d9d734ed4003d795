/*
 * Builds the JSON payloads of worker frames and of the broker's error frame, along with some of
 * the reason and log texts that go with them. Each builder starts from an empty object, or from
 * the smaller payload it extends, and adds members under fixed keys. Delivery payloads share the
 * id pair from ids, the watchdog payload extends the idle one, and the error frame extends
 * worker_error. The builders hold no state and send nothing; the frame type is not part of what
 * they return. Only the delivery ack is also read back here.
 */
#include "broker/protocol/worker_to_broker.hpp"

#include <fmt/format.h>

#include "broker/protocol/value_fields.hpp"
#include "json/json.hpp"

namespace atb::protocol {

namespace {
// A default-constructed nlohmann::json is null. Starting from an explicit object makes a payload
// without members come out as {}.
nlohmann::json object() {
  return nlohmann::json::object();
}

// Common base of the delivery payloads. Renaming a key here changes all of them at once, including
// the ack, whose keys must stay equal to those in its json_record for reading back to work.
nlohmann::json ids(std::string_view delivery_id, std::string_view event_id) {
  auto obj = object();
  put_value_field(obj, "delivery_id", delivery_id);
  put_value_field(obj, "event_id", event_id);
  return obj;
}
}  // namespace

nlohmann::json pty_worker_ready_payload(std::string_view name, std::optional<std::uint32_t> pid) {
  auto obj = object();
  put_value_field(obj, "name", name);
  put_value_field(obj, "runtime", "pty");
  // The pid is put without a test for presence, unlike the optional members of agent_exit_payload,
  // which are left out when empty.
  put_value_field(obj, "pid", pid);
  return obj;
}

nlohmann::json headless_worker_ready_payload(std::string_view name) {
  auto obj = object();
  put_value_field(obj, "name", name);
  put_value_field(obj, "runtime", "headless");
  return obj;
}

nlohmann::json app_server_worker_ready_payload(std::string_view name, std::string_view session_id,
                                               std::optional<std::uint32_t> host_pid) {
  auto obj = object();
  put_value_field(obj, "name", name);
  // The runtime is "headless" here as well, so only "driver" and the two members after it set this
  // payload apart from the plain headless one.
  put_value_field(obj, "runtime", "headless");
  put_value_field(obj, "driver", "app_server");
  // This key is in camel case, unlike its neighbours; it is part of the wire format, so respelling
  // it would break readers.
  put_value_field(obj, "sessionId", session_id);
  put_value_field(obj, "pid", host_pid);
  return obj;
}

nlohmann::json worker_stream_payload(WorkerStream stream, std::string_view chunk) {
  auto obj = object();
  // Anything other than Stderr is labelled "stdout", so a new WorkerStream value would need its
  // own case here.
  put_value_field(obj, "stream", stream == WorkerStream::Stderr ? "stderr" : "stdout");
  put_value_field(obj, "chunk", chunk);
  return obj;
}

nlohmann::json pty_delivery_step_payload(std::string_view delivery_id, std::string_view event_id,
                                         std::string_view worker_name, std::uint64_t timestamp_ms) {
  auto obj = ids(delivery_id, event_id);
  put_value_field(obj, "worker_name", worker_name);
  put_value_field(obj, "timestamp", timestamp_ms);
  return obj;
}

// Not interchangeable with the PTY form: the name goes under "agent" instead of "worker_name", and
// a reader has to look for the key that fits the worker.
nlohmann::json headless_delivery_step_payload(std::string_view delivery_id, std::string_view event_id,
                                              std::string_view agent, std::int64_t timestamp_ms) {
  auto obj = ids(delivery_id, event_id);
  put_value_field(obj, "agent", agent);
  put_value_field(obj, "timestamp", timestamp_ms);
  return obj;
}

nlohmann::json delivery_active_payload(std::string_view delivery_id, std::string_view event_id,
                                       std::string_view pattern) {
  auto obj = ids(delivery_id, event_id);
  put_value_field(obj, "pattern", pattern);
  return obj;
}

std::string headless_activity_pattern(HeadlessProvider provider) {
  return "headless:" + std::string(headless_provider_text(provider));
}

// Writes through ids while delivery_ack_payload_from_value reads through the record description. A
// field added to DeliveryAckPayload therefore has to be added here too, or it is lost on the way
// out.
nlohmann::json delivery_ack_payload_to_value(const DeliveryAckPayload& ack) {
  return ids(ack.delivery_id, ack.event_id);
}

Result<DeliveryAckPayload> delivery_ack_payload_from_value(const nlohmann::json& value) {
  // The record reader has its own result type; to_result turns it into the Result used across this
  // interface, so a payload that does not fit comes back as an error.
  return json::record_from_json_value<DeliveryAckPayload>(value).to_result();
}

nlohmann::json delivery_verified_payload(std::string_view delivery_id, std::string_view event_id) {
  return ids(delivery_id, event_id);
}

nlohmann::json delivery_verified_timeout_payload(std::string_view delivery_id, std::string_view event_id,
                                                 std::uint64_t window_secs) {
  auto obj = ids(delivery_id, event_id);
  // The plain verified payload has no "verification" member, so its presence tells a receiver that
  // the window ran out. A window of 5 gives the reason "echo not detected within 5s window".
  put_value_field(obj, "verification", "timeout_fallback");
  put_value_field(obj, "reason", fmt::format("echo not detected within {}s window", window_secs));
  return obj;
}

nlohmann::json delivery_failed_payload(std::string_view delivery_id, std::string_view event_id,
                                       std::string_view reason) {
  auto obj = ids(delivery_id, event_id);
  put_value_field(obj, "reason", reason);
  return obj;
}

// For a run that ended by itself with a status: "sh" and 1 give "sh exited with code 1". A run
// ended by a signal has no such code and uses program_signal_reason.
std::string program_exit_reason(std::string_view program, std::int64_t code) {
  return fmt::format("{} exited with code {}", program, code);
}
std::string spawn_failed_message(std::string_view program, std::string_view error) {
  return fmt::format("failed to spawn {}: {}", program, error);
}
std::string wait_failed_message(std::string_view program, std::string_view error) {
  return fmt::format("failed waiting for {}: {}", program, error);
}
std::string program_signal_reason(std::string_view program, std::string_view signal_name) {
  return fmt::format("{} was ended by signal {}", program, signal_name);
}

nlohmann::json agent_idle_payload(std::uint64_t idle_secs) {
  auto obj = object();
  put_value_field(obj, "idle_secs", idle_secs);
  return obj;
}

nlohmann::json agent_idle_watchdog_payload(std::uint64_t idle_secs) {
  // Reuses the plain idle payload so that "idle_secs" has the same key and meaning in both;
  // "reason" marks the watchdog as the source.
  auto obj = agent_idle_payload(idle_secs);
  put_value_field(obj, "reason", "no_output_timeout");
  return obj;
}

std::string watchdog_idle_log(std::uint64_t secs) {
  // The three escaped bytes are the UTF-8 form of the long dash, which keeps the text independent
  // of the source encoding. The space after \x94 also ends the escape; a hex digit there would be
  // taken into it.
  return fmt::format("watchdog: no PTY output for {}s \xE2\x80\x94 marking idle", secs);
}

nlohmann::json agent_blocked_on_send_payload(std::uint64_t blocked_secs,
                                             std::uint64_t pending_delivery_count) {
  auto obj = object();
  // The same reason text appears in the watchdog's idle payload, so receivers must tell the two
  // apart by frame type or by the other members.
  put_value_field(obj, "reason", "no_output_timeout");
  put_value_field(obj, "blocked_secs", blocked_secs);
  put_value_field(obj, "pending_delivery_count", pending_delivery_count);
  return obj;
}

nlohmann::json agent_dialog_payload(std::string_view dialog, std::string_view kind) {
  auto obj = object();
  put_value_field(obj, "dialog", std::string(dialog));
  put_value_field(obj, "kind", std::string(kind));
  return obj;
}

nlohmann::json agent_context_low_payload(std::uint8_t pct) {
  auto obj = object();
  put_value_field(obj, "pct", pct);
  return obj;
}

std::string_view agent_exit_reason_text(AgentExitReason reason) {
  switch (reason) {
    case AgentExitReason::AgentRequested:
      return "agent_requested";
    case AgentExitReason::PtyClosed:
      return "pty_closed";
    case AgentExitReason::ChildExited:
      return "child_exited";
  }
  // Reached only by a value outside the enumerators. The switch has no default, which lets
  // compilers warn when a new reason is added without a text.
  return "agent_requested";
}

nlohmann::json agent_exit_payload(AgentExitReason reason, const std::optional<std::string>& last_output,
                                  std::optional<std::int64_t> code, const std::optional<std::string>& signal) {
  auto obj = object();
  put_value_field(obj, "reason", agent_exit_reason_text(reason));
  // Output is dropped for a requested exit even if the caller passes it. A captured but empty
  // string still counts as present and is sent.
  if (reason != AgentExitReason::AgentRequested && last_output)
    put_value_field(obj, "last_output", *last_output);
  // Code and signal are tested independently, and an absent one leaves no key behind. ChildExited
  // with output "bye" and code 1 gives {"code":1,"last_output":"bye","reason":"child_exited"}.
  if (code) put_value_field(obj, "code", *code);
  if (signal) put_value_field(obj, "signal", *signal);
  return obj;
}

nlohmann::json continuity_command_payload(std::string_view action, std::string_view content) {
  auto obj = object();
  put_value_field(obj, "action", action);
  put_value_field(obj, "content", content);
  return obj;
}

nlohmann::json worker_error_payload(std::string_view code, std::string_view message, bool retryable) {
  auto obj = object();
  put_value_field(obj, "code", code);
  put_value_field(obj, "message", message);
  put_value_field(obj, "retryable", retryable);
  return obj;
}

nlohmann::json worker_exited_payload(std::optional<std::int64_t> code,
                                     const std::optional<std::string>& signal) {
  auto obj = object();
  // Both optionals are put unconditionally, whereas agent_exit_payload skips empty ones; receivers
  // of this payload find the keys even when nothing is known.
  put_value_field(obj, "code", code);
  put_value_field(obj, "signal", signal);
  return obj;
}

nlohmann::json snapshot_response_payload(const ScreenSnapshot& s) {
  auto obj = object();
  put_value_field(obj, "format", snapshot_format_text(s.format));
  put_value_field(obj, "rows", s.rows);
  put_value_field(obj, "cols", s.cols);
  // The cursor is a two-element array with the row first, so a default snapshot gives [1,1].
  // Swapping the two would go unnoticed by any type check.
  put_json_field(obj, "cursor", nlohmann::json::array({s.cursor_row, s.cursor_col}));
  put_value_field(obj, "screen", s.screen);
  return obj;
}

nlohmann::json pong_payload(std::uint64_t ts_ms) {
  auto obj = object();
  put_value_field(obj, "ts_ms", ts_ms);
  return obj;
}

nlohmann::json error_frame_payload(std::string_view code, std::string_view message, bool retryable,
                                   std::optional<nlohmann::json> data) {
  auto obj = worker_error_payload(code, message, retryable);
  // "data" is written even when none was given, so a receiver cannot tell absent data from data
  // that is itself null. The parameter is taken by value, which lets the JSON be moved in without
  // a copy.
  put_json_field(obj, "data", data ? std::move(*data) : nlohmann::json(nullptr));
  return obj;
}

}  // namespace atb::protocol
