#pragma once
// POST /api/preflight: have the broker prepare agents at the service in the background.

#include <boost/asio/awaitable.hpp>

#include "broker/listen_api/routes/forward.hpp"
#include "broker/listen_api/routes/route_reply.hpp"
#include "broker/types/api_bodies.hpp"

namespace atb::listen_api::routes {

boost::asio::awaitable<JsonReply> preflight_agents(RequestSender tx, types::PreflightBody body);

}  // namespace atb::listen_api::routes
