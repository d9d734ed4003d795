#pragma once
// Frames the broker writes to a worker's standard input: their payloads, the
// checks every worker makes before acting on one, and the worker_error
// replies it gives to a frame it cannot carry out.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "broker/protocol/trellan_delivery.hpp"
#include "broker/protocol/value_enums.hpp"
#include "common/error.hpp"
#include "json/record.hpp"

namespace atb::protocol {

namespace frame_type {
inline constexpr std::string_view kInitWorker = "init_worker";
inline constexpr std::string_view kDeliverTrellan = "deliver_trellan";
inline constexpr std::string_view kWritePty = "write_pty";
inline constexpr std::string_view kResizePty = "resize_pty";
inline constexpr std::string_view kSnapshotPty = "snapshot_pty";
inline constexpr std::string_view kPing = "ping";
inline constexpr std::string_view kShutdownWorker = "shutdown_worker";
}  // namespace frame_type

struct ResizePtyPayload {
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  bool operator==(const ResizePtyPayload&) const = default;
};

constexpr auto json_record(const ResizePtyPayload*) {
  using json::field;
  return json::record<ResizePtyPayload>("ResizePtyPayload", field("rows", &ResizePtyPayload::rows),
                                        field("cols", &ResizePtyPayload::cols));
}
Result<ResizePtyPayload> resize_pty_payload_from_value(const nlohmann::json& value);

// Payloads as the broker sends them.
nlohmann::json init_worker_payload(nlohmann::json agent_spec_value);  // {"agent": ...}
nlohmann::json deliver_trellan_payload(const TrellanDelivery& delivery);
nlohmann::json write_pty_payload(std::string_view data);
nlohmann::json resize_pty_payload(const ResizePtyPayload& size);
nlohmann::json snapshot_pty_payload(SnapshotFormat format);
nlohmann::json ping_payload(std::uint64_t ts_ms);
// {"grace_ms": ..., "reason": "release"}; grace is kReleaseGraceShortMs or kReleaseGraceLongMs.
nlohmann::json shutdown_worker_payload(std::uint64_t grace_ms);
inline constexpr std::uint64_t kReleaseGraceShortMs = 2000;
inline constexpr std::uint64_t kReleaseGraceLongMs = 35000;

// ---- Worker side ----

enum class WorkerKind { Pty, Headless, AppServer };

// Whether a worker of this kind handles the frame type at all; the others
// are refused with unknown_type_reply.
bool worker_handles_type(WorkerKind kind, std::string_view type);

namespace worker_error_code {
inline constexpr std::string_view kInvalidFrame = "invalid_frame";
inline constexpr std::string_view kUnknownType = "unknown_type";
inline constexpr std::string_view kInvalidDelivery = "invalid_delivery";
inline constexpr std::string_view kInvalidPayload = "invalid_payload";
inline constexpr std::string_view kInvalidDimensions = "invalid_dimensions";
inline constexpr std::string_view kPtyWriteFailed = "pty_write_failed";
inline constexpr std::string_view kSpawnFailed = "spawn_failed";
inline constexpr std::string_view kWaitFailed = "wait_failed";
inline constexpr std::string_view kAppServerDeliveryFailed = "app_server_delivery_failed";
inline constexpr std::string_view kAppServerReleaseFailed = "app_server_release_failed";
}  // namespace worker_error_code

// Log messages of the checks.
inline constexpr std::string_view kSkipDuplicateDeliveryLog = "skipping duplicate pending delivery";
inline constexpr std::string_view kResizeFailedLog = "failed to resize pty";
inline constexpr std::string_view kPtyWriteFailedLog = "failed to write input to pty";

// The payload of a worker_error frame. The frame carries the refused frame's
// request_id (null for invalid_frame).
struct WorkerErrorReply {
  std::string code;
  std::string message;
  bool retryable = false;
  nlohmann::json payload() const;  // {"code", "message", "retryable"}
  bool operator==(const WorkerErrorReply&) const = default;
};

WorkerErrorReply invalid_frame_reply(std::string decode_error_text);
WorkerErrorReply unknown_type_reply(std::string_view type);
WorkerErrorReply pty_write_failed_reply(std::string write_error_text);

// A checked frame: the value to act on, or the reply that refuses it.
template <class T>
struct Checked {
  std::optional<T> value;
  std::optional<WorkerErrorReply> refusal;
  bool ok() const { return value.has_value(); }
};

Checked<TrellanDelivery> check_deliver_trellan(const nlohmann::json& payload);
// The "data" text to write to the terminal.
Checked<std::string> check_write_pty(const nlohmann::json& payload);
// Read, then both dimensions at least 1.
Checked<ResizePtyPayload> check_resize_pty(const nlohmann::json& payload);

// The format a snapshot_pty asks for: a non-string or missing "format" means
// plain; "ansi" the coloured screen; "plain", "text" and "" the plain one.
// Any other text gives the snapshot_response payload that refuses it.
struct SnapshotRequest {
  std::optional<SnapshotFormat> format;
  nlohmann::json refusal;  // {"error": {"code": "invalid_format", "message": ...}} when format is empty
};
SnapshotRequest check_snapshot_pty(const nlohmann::json& payload);

// "ts_ms" when it is a non-negative integer, else 0.
std::uint64_t ping_ts_ms(const nlohmann::json& payload);

// The worker's name: its --agent-name option when given, else the payload's
// agent.name when that is a string, else `default_name`.
std::string init_worker_name(const std::optional<std::string>& agent_name_option,
                             const nlohmann::json& payload, std::string_view default_name);
std::string pty_worker_default_name();                                // "pty-worker"
std::string headless_worker_default_name(HeadlessProvider provider);  // "headless-claude"
std::string app_server_worker_default_name(
    std::string_view protocol);  // "app-server-" + lower-cased protocol

}  // namespace atb::protocol
