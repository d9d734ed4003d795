#pragma once
// The small API that serves the bound listener while the broker connects to
// the service: /health answers, everything else 503. When notified it hands
// the listener back; connections it accepted are still answered by it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <string_view>

#include "net/notify.hpp"
#include "net/oneshot.hpp"

namespace atb::runtime {

using Listener = boost::asio::ip::tcp::acceptor;

boost::asio::awaitable<void> startup_api_accept_loop(Listener listener, net::Notify ready,
                                                     net::OneShotSender<Listener> hand_back);
boost::asio::awaitable<void> serve_startup_api_connection(boost::asio::ip::tcp::socket stream);

// The whole answer to the bytes of one request read (at most 1024).
std::string startup_api_response(std::string_view request_bytes);

}  // namespace atb::runtime
