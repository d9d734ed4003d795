#include "broker/listen_api/routes/model_route.hpp"

#include "broker/listen_api/routes/named_reply.hpp"
#include "common/unicode.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::listen_api::routes {

std::variant<std::string, JsonReply> checked_model(const std::string& model) {
  std::string trimmed(unicode::trim(model));
  if (trimmed.empty()) return JsonReply{400, failure_body("Missing required field: model")};
  for (unsigned char c : trimmed)
    if (c < 0x20 || c == 0x7f)
      return JsonReply{400, failure_body("Invalid model: control characters are not allowed")};
  return trimmed;
}

boost::asio::awaitable<JsonReply> set_agent_model(RequestSender tx, std::string name,
                                                  types::ListenApiSetModelPayload body) {
  auto checked = checked_model(body.model);
  if (auto* refused = std::get_if<JsonReply>(&checked)) co_return std::move(*refused);
  auto make = [&](runtime::ApiReplySender reply) {
    return runtime::ListenApiRequest(runtime::api_request::SetModel{
        name, std::move(std::get<std::string>(checked)), body.timeout_ms, std::move(reply)});
  };
  auto forwarding = forward<runtime::ApiReply>(std::move(tx), make);
  auto outcome = co_await std::move(forwarding);
  co_return named_reply(name, std::move(outcome));
}

}  // namespace atb::listen_api::routes
