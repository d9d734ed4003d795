#pragma once
// One worker's inbound delivery: its mode, its waiting messages, a flush,
// and its channel subscriptions.

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

#include "broker/listen_api/routes/forward.hpp"
#include "broker/listen_api/routes/route_reply.hpp"

namespace atb::listen_api::routes {

// 404 agent_not_found "agent_not_found: no worker named '<name>'".
JsonReply no_worker_reply(const std::string& name);

JsonReply delivery_mode_reply(Forwarded<runtime::DeliveryModeReply> outcome);
JsonReply set_delivery_mode_reply(Forwarded<runtime::SetDeliveryModeReply> outcome);
JsonReply pending_reply(Forwarded<runtime::PendingInboundReply> outcome);
JsonReply flush_reply(Forwarded<runtime::FlushReply> outcome);
// The loop's error text is the message itself.
JsonReply subscription_reply(Forwarded<runtime::ApiReply> outcome);

boost::asio::awaitable<JsonReply> get_delivery_mode(RequestSender tx, std::string name);
// `mode` as the body gave it; refused with 400 invalid_mode before anything is sent.
boost::asio::awaitable<JsonReply> set_delivery_mode(RequestSender tx, std::string name, std::string mode);
boost::asio::awaitable<JsonReply> list_pending_deliveries(RequestSender tx, std::string name);
boost::asio::awaitable<JsonReply> flush_pending_deliveries(RequestSender tx, std::string name);
boost::asio::awaitable<JsonReply> change_subscriptions(RequestSender tx, std::string name,
                                                       std::vector<std::string> channels, bool subscribe);

}  // namespace atb::listen_api::routes
