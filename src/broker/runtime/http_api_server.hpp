#pragma once
// Serving the local API's router over HTTP/1.1 on the listener the start-up
// API handed back: one coroutine per connection, keep-alive, accept errors
// retried, and a route may take the socket for a WebSocket.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "broker/listen_api/http_types.hpp"
#include "broker/runtime/startup_api.hpp"

namespace atb::runtime {

boost::asio::awaitable<void> run_http_api_server(Listener listener,
                                                 std::shared_ptr<const listen_api::ApiRouter> router);

}  // namespace atb::runtime
