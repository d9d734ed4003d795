// What the main loop does with one local API request: the kind's own
// procedure, with any escaping exception turned into an error reply.
#include <exception>

#include "broker/requests/request_kinds.hpp"
#include "broker/requests/handle_api_request.hpp"
#include "broker/loop_state/loop_state.hpp"
#include "common/log.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::runtime {

namespace {

// Answers a request still unanswered after a failure inside its procedure.
void answer_failure(ListenApiRequest& request, const std::string& text) {
  std::visit(
      [&](auto& r) {
        if (!r.reply) return;
        using Reply = std::decay_t<decltype(r.reply)>;
        if constexpr (std::is_same_v<Reply, ApiReplySender>) {
          (void)r.reply.send(ApiReply(ApiErrorText{text}));
        } else if constexpr (std::is_same_v<Reply, net::OneShotSender<WorkerReply>>) {
          (void)r.reply.send(WorkerReply(WorkerCallError{"internal_error", text}));
        }
        // The typed replies have no error form: dropping the sender shows
        // the caller its request as dropped.
      },
      request);
}

}  // namespace

boost::asio::awaitable<void> handle_api_request(ListenApiRequest request, BrokerLoopState& state) {
  std::string failure;
  try {
    auto work = std::visit([&state](auto& r) { return requests::carry_out(r, state); }, request);
    co_await std::move(work);
    co_return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  log::error(requests::kApiTarget, "request failed unexpectedly", {log::field("error", failure)});
  answer_failure(request, failure);
}

}  // namespace atb::runtime
