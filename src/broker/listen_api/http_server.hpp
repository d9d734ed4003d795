#pragma once
// Serving the local API's router over HTTP/1.1 on the listener the start-up
// API handed back: one coroutine per connection with keep-alive, the head
// matched and key-checked before the body is read, a body limit, HEAD for
// GET routes, and a handler cancelled when its client goes away. A route may
// take the socket for a WebSocket.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

#include "broker/listen_api/router.hpp"

namespace atb::listen_api {

inline constexpr std::size_t kRequestBodyLimit = 2 * 1024 * 1024;
inline constexpr std::size_t kRequestHeadLimit = 64 * 1024;

boost::asio::awaitable<void> run_http_api_server(boost::asio::ip::tcp::acceptor listener,
                                                 std::shared_ptr<const ApiRouter> router);

// Waits until every request being answered has had its answer written (or
// the deadline passed): the broker's last answers, the shutdown's among
// them, leave before the process ends. Taken-over sockets do not count.
boost::asio::awaitable<void> wait_for_answers_written(std::chrono::steady_clock::time_point deadline);

}  // namespace atb::listen_api
