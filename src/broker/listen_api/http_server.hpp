#pragma once
// Serving the local API's router over HTTP/1.1 on the listener the start-up
// API handed back: one coroutine per connection with keep-alive, the head
// matched and key-checked before the body is read, a body limit, HEAD for
// GET routes, and a handler cancelled when its client goes away. A route may
// take the socket for a WebSocket.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <memory>

#include "broker/listen_api/router.hpp"

namespace atb::listen_api {

inline constexpr std::size_t kRequestBodyLimit = 2 * 1024 * 1024;
inline constexpr std::size_t kRequestHeadLimit = 64 * 1024;

boost::asio::awaitable<void> run_http_api_server(boost::asio::ip::tcp::acceptor listener,
                                                 std::shared_ptr<const ApiRouter> router);

}  // namespace atb::listen_api
