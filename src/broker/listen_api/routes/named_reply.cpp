/*
 * Turns the outcome of a request handed to the loop into a status and a JSON body. The failed
 * hand-over is tested first, because only an outcome without one holds a reply to take apart.
 */
#include "broker/listen_api/routes/named_reply.hpp"

namespace atb::listen_api::routes {

JsonReply named_reply(const std::string& name, Forwarded<runtime::ApiReply> outcome) {
  if (auto* failed = std::get_if<HandOver>(&outcome)) {
    return JsonReply{500, failure_body(*failed == HandOver::ChannelClosed ? "internal channel closed"
                                                                          : "internal reply dropped")};
  }
  auto& reply = std::get<runtime::ApiReply>(outcome);
  if (auto* value = std::get_if<nlohmann::json>(&reply)) return JsonReply{200, std::move(*value)};
  return JsonReply{500, failure_body(std::get<runtime::ApiErrorText>(reply).message, "name", name)};
}

}  // namespace atb::listen_api::routes
