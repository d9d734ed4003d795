/*
 * Builds the JSON payloads a broker sends to its workers and, for the worker side, turns received
 * payloads back into values to act on. A worker first asks worker_handles_type about the frame
 * type, then runs the matching check on the payload. Most checks return a Checked that holds
 * either the value or a ready WorkerErrorReply, while the snapshot check carries its own refusal
 * JSON. The ping and name readers refuse nothing and fall back to a default. Builders and readers
 * share key names as plain literals, so a key renamed on one side must be renamed on the other.
 */
#include "broker/protocol/broker_to_worker.hpp"

#include <fmt/format.h>

#include "broker/protocol/value_fields.hpp"
#include "common/unicode.hpp"
#include "json/json.hpp"

namespace atb::protocol {

Result<ResizePtyPayload> resize_pty_payload_from_value(const nlohmann::json& value) {
  return json::record_from_json_value<ResizePtyPayload>(value).to_result();
}

// The spec is nested unchanged under "agent", which is where init_worker_name later looks for a
// name.
nlohmann::json init_worker_payload(nlohmann::json agent_spec_value) {
  nlohmann::json obj = nlohmann::json::object();
  put_json_field(obj, "agent", std::move(agent_spec_value));
  return obj;
}

nlohmann::json deliver_trellan_payload(const TrellanDelivery& delivery) {
  return trellan_delivery_to_value(delivery);
}

nlohmann::json write_pty_payload(std::string_view data) {
  nlohmann::json obj = nlohmann::json::object();
  put_value_field(obj, "data", data);
  return obj;
}

nlohmann::json resize_pty_payload(const ResizePtyPayload& size) {
  nlohmann::json obj = nlohmann::json::object();
  put_value_field(obj, "rows", size.rows);
  put_value_field(obj, "cols", size.cols);
  return obj;
}

nlohmann::json snapshot_pty_payload(SnapshotFormat format) {
  nlohmann::json obj = nlohmann::json::object();
  // The text sent here has to be one that check_snapshot_pty accepts, or the worker refuses the
  // request.
  put_value_field(obj, "format", snapshot_format_text(format));
  return obj;
}

nlohmann::json ping_payload(std::uint64_t ts_ms) {
  nlohmann::json obj = nlohmann::json::object();
  put_value_field(obj, "ts_ms", ts_ms);
  return obj;
}

nlohmann::json shutdown_worker_payload(std::uint64_t grace_ms) {
  nlohmann::json obj = nlohmann::json::object();
  put_value_field(obj, "reason", "release");
  put_value_field(obj, "grace_ms", grace_ms);
  return obj;
}

bool worker_handles_type(WorkerKind kind, std::string_view type) {
  // These four types apply to every kind of worker. The match is exact and case-sensitive, and a
  // new frame type must be listed in this function before a worker will accept it.
  if (type == frame_type::kInitWorker || type == frame_type::kDeliverTrellan || type == frame_type::kPing ||
      type == frame_type::kShutdownWorker) {
    return true;
  }
  if (kind != WorkerKind::Pty) return false;
  return type == frame_type::kWritePty || type == frame_type::kResizePty || type == frame_type::kSnapshotPty;
}

nlohmann::json WorkerErrorReply::payload() const {
  nlohmann::json obj = nlohmann::json::object();
  put_value_field(obj, "code", code);
  put_value_field(obj, "message", message);
  put_value_field(obj, "retryable", retryable);
  return obj;
}

WorkerErrorReply invalid_frame_reply(std::string decode_error_text) {
  return {std::string(worker_error_code::kInvalidFrame), std::move(decode_error_text), false};
}

WorkerErrorReply unknown_type_reply(std::string_view type) {
  return {std::string(worker_error_code::kUnknownType), fmt::format("unsupported message type '{}'", type),
          false};
}

WorkerErrorReply pty_write_failed_reply(std::string write_error_text) {
  // Marked retryable, unlike the other replies built here: the frame itself was acceptable and
  // only the write failed.
  return {std::string(worker_error_code::kPtyWriteFailed), std::move(write_error_text), true};
}

namespace {
// T appears in no parameter, so callers must name it. The value stays empty, which makes ok()
// false, and retryable is false because the same payload would be refused again.
template <class T>
Checked<T> refuse(std::string_view code, std::string message) {
  return Checked<T>{std::nullopt, WorkerErrorReply{std::string(code), std::move(message), false}};
}
}  // namespace

Checked<TrellanDelivery> check_deliver_trellan(const nlohmann::json& payload) {
  auto delivery = trellan_delivery_from_value(payload);
  if (!delivery.ok())
    return refuse<TrellanDelivery>(worker_error_code::kInvalidDelivery, delivery.error().message());
  return {std::move(*delivery), std::nullopt};
}

Checked<std::string> check_write_pty(const nlohmann::json& payload) {
  if (payload.is_object()) {
    auto it = payload.find("data");
    // An empty string is accepted as data. The type test must come before get, which throws on a
    // value that is not a string.
    if (it != payload.end() && it->is_string()) return {it->get<std::string>(), std::nullopt};
  }
  return refuse<std::string>(worker_error_code::kInvalidPayload,
                             "write_pty payload must include 'data' string");
}

Checked<ResizePtyPayload> check_resize_pty(const nlohmann::json& payload) {
  auto size = resize_pty_payload_from_value(payload);
  // Size has to be tested before it is dereferenced below. A payload that cannot be read gives
  // invalid_payload, whereas a readable one with a zero gives invalid_dimensions: {"rows": 0,
  // "cols": 80} takes the second path.
  if (!size.ok()) return refuse<ResizePtyPayload>(worker_error_code::kInvalidPayload, size.error().message());
  if (size->rows < 1 || size->cols < 1) {
    return refuse<ResizePtyPayload>(worker_error_code::kInvalidDimensions, "rows and cols must be >= 1");
  }
  return {*size, std::nullopt};
}

SnapshotRequest check_snapshot_pty(const nlohmann::json& payload) {
  std::string format = "plain";
  if (payload.is_object()) {
    auto it = payload.find("format");
    // A "format" of another type, such as 5, is ignored and leaves "plain" in place; only an
    // unrecognised string is refused. Matching is case-sensitive, so "ANSI" is refused.
    if (it != payload.end() && it->is_string()) format = it->get<std::string>();
  }
  if (format == "ansi") return {SnapshotFormat::Ansi, nullptr};
  if (format == "plain" || format == "text" || format.empty()) return {SnapshotFormat::Plain, nullptr};
  nlohmann::json error = nlohmann::json::object();
  put_value_field(error, "code", "invalid_format");
  put_value_field(error, "message",
                  fmt::format("unsupported snapshot format '{}' (expected 'plain' or 'ansi')", format));
  // The error sits one level down, under "error", because this object is a whole response payload
  // and not a WorkerErrorReply.
  nlohmann::json refusal = nlohmann::json::object();
  put_json_field(refusal, "error", std::move(error));
  return {std::nullopt, std::move(refusal)};
}

std::uint64_t ping_ts_ms(const nlohmann::json& payload) {
  if (!payload.is_object()) return 0;
  auto it = payload.find("ts_ms");
  if (it == payload.end()) return 0;
  // Tested first so that values above the signed 64-bit maximum are read whole. The signed branch
  // below serves JSON built in memory from a signed integer; -5, 1.5 and "12" all end as 0.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

std::string init_worker_name(const std::optional<std::string>& agent_name_option,
                             const nlohmann::json& payload, std::string_view default_name) {
  // Presence decides, not content: an option given as "" is returned as the empty name. The same
  // holds for an empty agent.name below, so default_name is used only when neither source has a
  // string.
  if (agent_name_option) return *agent_name_option;
  if (payload.is_object()) {
    auto agent = payload.find("agent");
    if (agent != payload.end() && agent->is_object()) {
      auto name = agent->find("name");
      if (name != agent->end() && name->is_string()) return name->get<std::string>();
    }
  }
  return std::string(default_name);
}

std::string pty_worker_default_name() {
  return "pty-worker";
}

std::string headless_worker_default_name(HeadlessProvider provider) {
  return "headless-" + std::string(headless_provider_text(provider));
}

std::string app_server_worker_default_name(std::string_view protocol) {
  return "app-server-" + unicode::to_lower(protocol);
}

}  // namespace atb::protocol
