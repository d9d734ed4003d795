#include "broker/listen_api/routes/delivery_routes.hpp"

#include "broker/requests/inbound_queues.hpp"
#include "broker/types/inbound_queue_json.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::listen_api::routes {

namespace {

using Json = nlohmann::json;
namespace api = runtime::api_request;

std::string mode_text(runtime::InboundDeliveryMode mode) {
  return std::string(requests::inbound_delivery_mode_text(mode));
}

// Shared shape of the four typed replies: a value, or the worker's name.
template <class Value, class Build>
JsonReply typed_reply(Forwarded<std::variant<Value, runtime::NoSuchWorker>> outcome, Build build) {
  if (std::holds_alternative<HandOver>(outcome)) return channel_closed_reply();
  auto& reply = std::get<0>(outcome);
  if (auto* missing = std::get_if<runtime::NoSuchWorker>(&reply)) return no_worker_reply(missing->name);
  return JsonReply{200, build(std::get<Value>(reply))};
}

}  // namespace

JsonReply no_worker_reply(const std::string& name) {
  return code_reply(404, "agent_not_found", "agent_not_found: no worker named '" + name + "'");
}

JsonReply delivery_mode_reply(Forwarded<runtime::DeliveryModeReply> outcome) {
  return typed_reply<runtime::InboundDeliveryMode>(std::move(outcome), [](runtime::InboundDeliveryMode mode) {
    return Json{{"mode", mode_text(mode)}};
  });
}

JsonReply set_delivery_mode_reply(Forwarded<runtime::SetDeliveryModeReply> outcome) {
  return typed_reply<runtime::SetDeliveryModeOutcome>(
      std::move(outcome), [](const runtime::SetDeliveryModeOutcome& o) {
        return Json{{"flushed", o.flushed}, {"mode", mode_text(o.mode)}};
      });
}

JsonReply pending_reply(Forwarded<runtime::PendingInboundReply> outcome) {
  return typed_reply<std::vector<types::InboundQueueEntry>>(
      std::move(outcome), [](const std::vector<types::InboundQueueEntry>& queue) {
        Json pending = Json::array();
        for (auto& entry : types::collect_pending_deliveries(queue)) pending.push_back(std::move(entry));
        return Json{{"pending", std::move(pending)}};
      });
}

JsonReply flush_reply(Forwarded<runtime::FlushReply> outcome) {
  return typed_reply<std::uint64_t>(std::move(outcome), [](std::uint64_t n) { return Json{{"flushed", n}}; });
}

JsonReply subscription_reply(Forwarded<runtime::ApiReply> outcome) {
  if (std::holds_alternative<HandOver>(outcome)) return channel_closed_reply();
  auto& reply = std::get<runtime::ApiReply>(outcome);
  if (auto* value = std::get_if<Json>(&reply)) return JsonReply{200, std::move(*value)};
  return code_reply(404, "agent_not_found", std::get<runtime::ApiErrorText>(reply).message);
}

boost::asio::awaitable<JsonReply> get_delivery_mode(RequestSender tx, std::string name) {
  auto make = [&](net::OneShotSender<runtime::DeliveryModeReply> reply) {
    return runtime::ListenApiRequest(api::GetDeliveryMode{std::move(name), std::move(reply)});
  };
  auto forwarding = forward<runtime::DeliveryModeReply>(std::move(tx), make);
  auto outcome = co_await std::move(forwarding);
  co_return delivery_mode_reply(std::move(outcome));
}

boost::asio::awaitable<JsonReply> set_delivery_mode(RequestSender tx, std::string name, std::string mode) {
  auto parsed = requests::parse_inbound_delivery_mode(mode);
  if (!parsed) {
    co_return code_reply(
        400, "invalid_mode",
        "unsupported inbound delivery mode '" + mode + "' (expected 'auto_inject' or 'manual_flush')");
  }
  auto make = [&](net::OneShotSender<runtime::SetDeliveryModeReply> reply) {
    return runtime::ListenApiRequest(api::SetDeliveryMode{std::move(name), *parsed, std::move(reply)});
  };
  auto forwarding = forward<runtime::SetDeliveryModeReply>(std::move(tx), make);
  auto outcome = co_await std::move(forwarding);
  co_return set_delivery_mode_reply(std::move(outcome));
}

boost::asio::awaitable<JsonReply> list_pending_deliveries(RequestSender tx, std::string name) {
  auto make = [&](net::OneShotSender<runtime::PendingInboundReply> reply) {
    return runtime::ListenApiRequest(api::PendingDeliveries{std::move(name), std::move(reply)});
  };
  auto forwarding = forward<runtime::PendingInboundReply>(std::move(tx), make);
  auto outcome = co_await std::move(forwarding);
  co_return pending_reply(std::move(outcome));
}

boost::asio::awaitable<JsonReply> flush_pending_deliveries(RequestSender tx, std::string name) {
  auto make = [&](net::OneShotSender<runtime::FlushReply> reply) {
    return runtime::ListenApiRequest(api::Flush{std::move(name), std::move(reply)});
  };
  auto forwarding = forward<runtime::FlushReply>(std::move(tx), make);
  auto outcome = co_await std::move(forwarding);
  co_return flush_reply(std::move(outcome));
}

boost::asio::awaitable<JsonReply> change_subscriptions(RequestSender tx, std::string name,
                                                       std::vector<std::string> channels, bool subscribe) {
  auto make = [&](runtime::ApiReplySender reply) {
    if (subscribe)
      return runtime::ListenApiRequest(
          api::Subscribe{std::move(name), std::move(channels), std::move(reply)});
    return runtime::ListenApiRequest(
        api::Unsubscribe{std::move(name), std::move(channels), std::move(reply)});
  };
  auto forwarding = forward<runtime::ApiReply>(std::move(tx), make);
  auto outcome = co_await std::move(forwarding);
  co_return subscription_reply(std::move(outcome));
}

}  // namespace atb::listen_api::routes
