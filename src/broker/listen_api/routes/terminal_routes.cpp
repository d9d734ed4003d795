#include "broker/listen_api/routes/terminal_routes.hpp"

#include "broker/listen_api/routes/interim_api.hpp"
#include "broker/protocol/broker_to_worker.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::listen_api::routes {

namespace {

using Json = nlohmann::json;

JsonReply classified(const std::string& text) {
  auto [status, code] = classify_error_code(text);
  return code_reply(status, std::move(code), text);
}

}  // namespace

InputOutcome input_outcome(Forwarded<runtime::ApiReply> outcome) {
  if (auto* failed = std::get_if<HandOver>(&outcome)) {
    return std::string(*failed == HandOver::ChannelClosed ? "internal_error: internal channel closed"
                                                          : "internal_error: internal reply dropped");
  }
  auto& reply = std::get<runtime::ApiReply>(outcome);
  if (auto* value = std::get_if<Json>(&reply)) return std::move(*value);
  return std::move(std::get<runtime::ApiErrorText>(reply).message);
}

boost::asio::awaitable<InputOutcome> forward_pty_input(RequestSender tx, std::string name, std::string data) {
  auto make = [&](runtime::ApiReplySender reply) {
    return runtime::ListenApiRequest(
        runtime::api_request::WritePty{std::move(name), std::move(data), std::move(reply)});
  };
  auto forwarding = forward<runtime::ApiReply>(std::move(tx), make);
  auto outcome = co_await std::move(forwarding);
  co_return input_outcome(std::move(outcome));
}

JsonReply input_reply(InputOutcome outcome) {
  if (auto* value = std::get_if<Json>(&outcome)) return JsonReply{200, std::move(*value)};
  return classified(std::get<std::string>(outcome));
}

JsonReply resize_reply(Forwarded<runtime::ApiReply> outcome) {
  if (std::holds_alternative<HandOver>(outcome)) return channel_closed_reply();
  auto& reply = std::get<runtime::ApiReply>(outcome);
  if (auto* value = std::get_if<Json>(&reply)) return JsonReply{200, std::move(*value)};
  return classified(std::get<runtime::ApiErrorText>(reply).message);
}

boost::asio::awaitable<JsonReply> resize_agent_pty(RequestSender tx, std::string name, std::uint16_t rows,
                                                   std::uint16_t cols) {
  auto make = [&](runtime::ApiReplySender reply) {
    return runtime::ListenApiRequest(
        runtime::api_request::ResizePty{std::move(name), rows, cols, std::move(reply)});
  };
  auto forwarding = forward<runtime::ApiReply>(std::move(tx), make);
  auto outcome = co_await std::move(forwarding);
  co_return resize_reply(std::move(outcome));
}

std::variant<protocol::SnapshotFormat, JsonReply> snapshot_format_of(const std::optional<std::string>& raw) {
  std::string text = raw.value_or("plain");
  if (auto format = parse_snapshot_format(text)) return *format;
  return code_reply(400, "invalid_format",
                    "unsupported snapshot format '" + text + "' (expected 'plain' or 'ansi')");
}

JsonReply snapshot_reply(Forwarded<runtime::WorkerReply> outcome) {
  if (std::holds_alternative<HandOver>(outcome)) return channel_closed_reply();
  auto& reply = std::get<runtime::WorkerReply>(outcome);
  if (auto* value = std::get_if<Json>(&reply)) return JsonReply{200, std::move(*value)};
  return worker_call_error_reply(std::get<runtime::WorkerCallError>(reply));
}

boost::asio::awaitable<JsonReply> get_agent_snapshot(RequestSender tx, std::string name,
                                                     std::optional<std::string> format) {
  auto chosen = snapshot_format_of(format);
  if (auto* refused = std::get_if<JsonReply>(&chosen)) co_return std::move(*refused);
  auto snapshot_format = std::get<protocol::SnapshotFormat>(chosen);
  auto make = [&](net::OneShotSender<runtime::WorkerReply> reply) {
    runtime::api_request::WorkerRequest r;
    r.name = std::move(name);
    r.frame_type = "snapshot_pty";
    r.payload = protocol::snapshot_pty_payload(snapshot_format);
    r.timeout = kSnapshotTimeout;
    r.reply = std::move(reply);
    return runtime::ListenApiRequest(std::move(r));
  };
  auto forwarding = forward<runtime::WorkerReply>(std::move(tx), make);
  auto outcome = co_await std::move(forwarding);
  co_return snapshot_reply(std::move(outcome));
}

}  // namespace atb::listen_api::routes
