#pragma once
// One worker's inbound delivery: its mode, its waiting messages, a flush,
// and its channel subscriptions.

#include <boost/asio/awaitable.hpp>

#include <string>

#include "broker/listen_api/extractors.hpp"
#include "broker/listen_api/router.hpp"

namespace atb::listen_api::routes {

// 404 agent_not_found "agent_not_found: no worker named '<name>'".
HttpResponse no_worker_reply(const std::string& name);

// The mode a PUT asks for, or 400 invalid_mode quoting the text as sent.
Extracted<runtime::InboundDeliveryMode> requested_delivery_mode(const std::string& mode);

boost::asio::awaitable<RouteOutcome> get_delivery_mode_handler(const ApiState& state, HttpRequest request);
boost::asio::awaitable<RouteOutcome> set_delivery_mode_handler(const ApiState& state, HttpRequest request);
boost::asio::awaitable<RouteOutcome> list_pending_deliveries_handler(const ApiState& state, HttpRequest request);
boost::asio::awaitable<RouteOutcome> flush_pending_deliveries_handler(const ApiState& state, HttpRequest request);
boost::asio::awaitable<RouteOutcome> subscribe_channels_handler(const ApiState& state, HttpRequest request);
boost::asio::awaitable<RouteOutcome> unsubscribe_channels_handler(const ApiState& state, HttpRequest request);

}  // namespace atb::listen_api::routes
