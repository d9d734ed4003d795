// Typing into an agent's terminal, resizing it, and the check of the
// terminal-input stream. Each answers once its frame is written.
#include "broker/delivery/pending_deliveries.hpp"
#include "broker/requests/request_kinds.hpp"
#include "broker/loop_state/loop_state.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::requests {

namespace {

using runtime::ApiErrorText;
using runtime::ApiReply;

// The refusal for a missing or headless worker; none for a PTY worker.
std::optional<std::string> refusal(const BrokerLoopState& state, const std::string& name,
                                   std::string_view headless_tail) {
  // Nothing is awaited between this check and the caller's next step, so the answer reflects the
  // registry at that moment. The texts have the form "code: message", which `parent_answer` splits
  // at the first ": ".
  auto it = state.workers.workers.find(name);
  if (it == state.workers.workers.end()) return "agent_not_found: no worker named '" + name + "'";
  if (it->second.spec.runtime == types::AgentRuntime::Headless)
    return "unsupported_runtime: worker '" + name + "' is headless; " + std::string(headless_tail);
  return std::nullopt;
}

}  // namespace

Task carry_out(api::WritePty& request, BrokerLoopState& state) {
  if (auto refused = refusal(state, request.name, "pty input is only supported on PTY workers")) {
    (void)request.reply.send(ApiReply(ApiErrorText{*refused}));
    co_return;
  }
  // Read before the data is moved into the frame; afterwards the size would no longer be that of
  // the input.
  const std::size_t bytes = request.data.size();
  auto writing = worker::write_worker_frame(state.workers, request.name, "write_pty", new_prefixed_id("api_"),
                                            nlohmann::json{{"data", std::move(request.data)}});
  auto written = co_await std::move(writing);
  // The worker passed the check above, yet the write can still fail. Any such failure is reported
  // under the code agent_not_found, with the write's own error as the message.
  if (!written.ok()) {
    (void)request.reply.send(ApiReply(ApiErrorText{"agent_not_found: " + written.error().to_string()}));
    co_return;
  }
  (void)request.reply.send(ApiReply(nlohmann::json{{"bytes_written", bytes}, {"name", request.name}}));
}

// Writes no frame to the worker: the reply rests on the registry check alone, and "pty" is fixed
// because headless workers have been refused by then.
Task carry_out(api::PtyInputStreamCheck& request, BrokerLoopState& state) {
  if (auto refused = refusal(state, request.name, "pty input streams are only supported on PTY workers")) {
    (void)request.reply.send(ApiReply(ApiErrorText{*refused}));
    co_return;
  }
  (void)request.reply.send(ApiReply(nlohmann::json{{"name", request.name}, {"runtime", "pty"}}));
}

Task carry_out(api::ResizePty& request, BrokerLoopState& state) {
  // Checked before the worker is looked up, so a 0 by 80 resize of an unknown worker answers
  // invalid_dimensions and not agent_not_found.
  if (request.rows == 0 || request.cols == 0) {
    (void)request.reply.send(ApiReply(ApiErrorText{"invalid_dimensions: rows and cols must be >= 1"}));
    co_return;
  }
  if (auto refused = refusal(state, request.name, "resize_pty is only supported on PTY workers")) {
    (void)request.reply.send(ApiReply(ApiErrorText{*refused}));
    co_return;
  }
  auto writing =
      worker::write_worker_frame(state.workers, request.name, "resize_pty", new_prefixed_id("api_"),
                                 nlohmann::json{{"rows", request.rows}, {"cols", request.cols}});
  // The success reply below echoes the requested size once the frame is written; it does not wait
  // for the worker to confirm the resize.
  auto written = co_await std::move(writing);
  if (!written.ok()) {
    (void)request.reply.send(ApiReply(ApiErrorText{"agent_not_found: " + written.error().to_string()}));
    co_return;
  }
  (void)request.reply.send(
      ApiReply(nlohmann::json{{"cols", request.cols}, {"name", request.name}, {"rows", request.rows}}));
}

}  // namespace atb::requests
