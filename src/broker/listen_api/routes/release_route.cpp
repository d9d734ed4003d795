#include "broker/listen_api/routes/release_route.hpp"

#include "broker/listen_api/routes/named_reply.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::listen_api::routes {

std::optional<std::string> release_reason(const std::optional<nlohmann::json>& body) {
  if (!body || !body->is_object()) return std::nullopt;
  auto it = body->find("reason");
  if (it == body->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

boost::asio::awaitable<JsonReply> release_agent(RequestSender tx, std::string name,
                                                std::optional<nlohmann::json> body) {
  auto make = [&](runtime::ApiReplySender reply) {
    return runtime::ListenApiRequest(
        runtime::api_request::Release{name, release_reason(body), std::move(reply)});
  };
  auto forwarding = forward<runtime::ApiReply>(std::move(tx), make);
  auto outcome = co_await std::move(forwarding);
  co_return named_reply(name, std::move(outcome));
}

}  // namespace atb::listen_api::routes
