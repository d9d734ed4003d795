#include "broker/runtime/handoffs.hpp"
#include "broker/runtime/loop_state.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::runtime {

namespace {
constexpr const char* kNotBuilt = "this request is not available in this build";

}  // namespace

boost::asio::awaitable<void> handle_api_request(ListenApiRequest request, BrokerLoopState& state) {
  if (auto* renew = std::get_if<api_request::RenewSession>(&request)) {
    state.lease_started_at = SteadyClock::now();
    auto secs =
        state.owner_lease ? std::chrono::duration_cast<std::chrono::seconds>(*state.owner_lease).count() : 0;
    nlohmann::json reply = {{"expires_in_secs", secs}, {"persist", state.persist}, {"renewed", true}};
    (void)renew->reply.send(ApiReply(std::move(reply)));
    co_return;
  }
  if (auto* shutdown = std::get_if<api_request::Shutdown>(&request)) {
    (void)shutdown->reply.send(ApiReply(nlohmann::json{{"status", "shutting_down"}}));
    state.shutdown_requested = true;
    co_return;
  }
  // The other kinds arrive with their routes; until then each is refused.
  std::visit(
      [](auto& r) {
        using Reply = std::decay_t<decltype(r.reply)>;
        if constexpr (std::is_same_v<Reply, ApiReplySender>) {
          (void)r.reply.send(ApiReply(ApiErrorText{kNotBuilt}));
        } else if constexpr (std::is_same_v<Reply, net::OneShotSender<WorkerReply>>) {
          (void)r.reply.send(WorkerReply(WorkerCallError{"unavailable", kNotBuilt}));
        }
        // Typed replies are dropped: the caller sees the request dropped.
      },
      request);
  co_return;
}

}  // namespace atb::runtime
