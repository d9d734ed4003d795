#pragma once
// The small API that serves the bound listener while the broker connects to
// the service: /health answers, everything else 503. When notified it hands
// the listener back; connections it accepted are still answered by it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <string_view>

#include "net/notify.hpp"
#include "net/oneshot.hpp"

namespace atb::runtime {

using Listener = boost::asio::ip::tcp::acceptor;

// Starts the accept loop on a strand of its own: it owns the listener and
// the race of a readiness against a waiting connection, whose two
// completions must never run at once.
void start_startup_api(const boost::asio::any_io_executor& executor, Listener listener, net::Notify ready,
                       net::OneShotSender<Listener> hand_back);
boost::asio::awaitable<void> serve_startup_api_connection(boost::asio::ip::tcp::socket stream);

// The whole answer to the bytes of one request read (at most 1024).
std::string startup_api_response(std::string_view request_bytes);

}  // namespace atb::runtime
