// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "broker/listen_api/routes/terminal_routes.hpp"

#include "broker/listen_api/error_responses.hpp"
#include "broker/listen_api/request_helpers.hpp"
#include "broker/listen_api/routes/route_reply.hpp"
#include "broker/protocol/broker_to_worker.hpp"
#include "broker/types/api_bodies.hpp"
#include "common/unicode.hpp"

namespace atb::listen_api::routes {

namespace {

using Json = nlohmann::json;

}  // namespace

// Folds the three outcomes into two, a JSON value or an error text, so that classified_reply has
// one kind of failure to handle. Every failure other than closed, a timeout included, gets the
// second text.
PtyInputResult pty_input_result(LoopAnswer<runtime::ApiReply> answer) {
  if (!answer) {
    return std::string(answer.failure == LoopFailure::closed ? "internal_error: internal channel closed"
                                                             : "internal_error: internal reply dropped");
  }
  if (auto* value = std::get_if<Json>(&*answer.reply)) return std::move(*value);
  return std::move(std::get<runtime::ApiErrorText>(*answer.reply).message);
}

boost::asio::awaitable<PtyInputResult> write_pty_input(const ApiState& state, std::string name, std::string data) {
  // The lock is looked up by name, so this must come before the name is moved into the request.
  auto locking = state.pty_input_locks->lock(name);
  // The guard lives in the coroutine frame until the loop has answered. Of two writes to the same
  // agent, the second is therefore handed over only after the first is done, which keeps their
  // input in order.
  AsyncMutex::Guard guard = co_await std::move(locking);
  runtime::api_request::WritePty write;
  write.name = std::move(name);
  write.data = std::move(data);
  auto forwarding = forward_to_loop(state.request_tx, std::move(write));
  auto answer = co_await std::move(forwarding);
  co_return pty_input_result(std::move(answer));
}

HttpResponse classified_reply(PtyInputResult result) {
  if (auto* value = std::get_if<Json>(&result)) return json_response(200, *value);
  std::string& text = std::get<std::string>(result);
  // The code is derived from the text first, because the next statement moves the text into the
  // response.
  ClassifiedError classified = classify_error_code(text);
  return api_error_response(classified.status, classified.code, std::move(text));
}

Extracted<protocol::SnapshotFormat> snapshot_format_of(const std::optional<std::string>& raw) {
  // The route reads an absent, empty or blank format as plain; the shared
  // reader leaves the empty text to its callers.
  if (!raw || unicode::is_blank(*raw)) return protocol::SnapshotFormat::Plain;
  // An unknown format is refused with the text as the client sent it, not trimmed, inside the
  // message.
  if (auto format = parse_snapshot_format(*raw)) return *format;
  return api_error_response(400, "invalid_format",
                            "unsupported snapshot format '" + *raw + "' (expected 'plain' or 'ansi')");
}

boost::asio::awaitable<RouteOutcome> write_agent_input_handler(const ApiState& state, HttpRequest request) {
  std::string name = request.param("name");
  auto body = json_body(request, types::send_input_body_extract);
  if (rejected(body)) co_return rejection(std::move(body));
  // write_pty_input takes the data by value. The extracted body is a temporary that is gone before
  // the co_await below starts the write, so a reference to it would dangle.
  auto writing = write_pty_input(state, std::move(name), extracted(std::move(body)).data);
  PtyInputResult result = co_await std::move(writing);
  co_return classified_reply(std::move(result));
}

boost::asio::awaitable<RouteOutcome> resize_agent_pty_handler(const ApiState& state, HttpRequest request) {
  std::string name = request.param("name");
  auto body = json_body(request, types::resize_pty_body_extract);
  if (rejected(body)) co_return rejection(std::move(body));
  types::ResizePtyBody size = extracted(std::move(body));
  runtime::api_request::ResizePty resize;
  resize.name = std::move(name);
  resize.rows = size.rows;
  resize.cols = size.cols;
  // No input lock is taken, so a resize can reach the loop while a write to the same agent still
  // waits for its answer.
  auto forwarding = forward_to_loop(state.request_tx, std::move(resize));
  auto answer = co_await std::move(forwarding);
  // A failed hand-over is answered here, whatever its kind, so pty_input_result only sees answers
  // that hold a reply.
  if (!answer) co_return internal_channel_closed_response();
  co_return classified_reply(pty_input_result(std::move(answer)));
}

boost::asio::awaitable<RouteOutcome> get_agent_snapshot_handler(const ApiState& state, HttpRequest request) {
  std::string name = request.param("name");
  auto query = query_params(request, types::snapshot_query_extract);
  if (rejected(query)) co_return rejection(std::move(query));
  // The query is a temporary that lasts through this call, and the result is a value of its own
  // that does not refer to it.
  auto format = snapshot_format_of(extracted(std::move(query)).format);
  if (rejected(format)) co_return rejection(std::move(format));
  runtime::api_request::WorkerRequest ask;
  ask.name = std::move(name);
  ask.frame_type = "snapshot_pty";
  ask.payload = protocol::snapshot_pty_payload(extracted(std::move(format)));
  // The time limit travels inside the request; the hand-over below is given none of its own.
  ask.timeout = kSnapshotTimeout;
  auto forwarding = forward_to_loop(state.request_tx, std::move(ask));
  auto answer = co_await std::move(forwarding);
  if (!answer) co_return internal_channel_closed_response();
  if (auto* value = std::get_if<Json>(&*answer.reply)) co_return json_response(200, *value);
  // The error alternative of this request is a WorkerCallError, not the error text of the other
  // routes, so it cannot go through classified_reply.
  co_return worker_call_error_response(std::get<runtime::WorkerCallError>(*answer.reply));
}

}  // namespace atb::listen_api::routes
