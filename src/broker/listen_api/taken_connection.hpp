#pragma once
// A connection a route took over for a WebSocket: the socket and the
// upgrade request as the server read it. Only WebSocket code includes this.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream_base.hpp>

#include <chrono>

#include "broker/listen_api/http_types.hpp"

namespace atb::listen_api {

// The WebSocket timeouts of a taken connection: the opening and closing
// handshakes are bounded, and a client from which nothing has come for half
// the idle limit is pinged; one that does not answer by the limit (gone
// without a word, or a socket left half open) is dropped. A client that
// answers Pings stays as long as it likes.
inline boost::beast::websocket::stream_base::timeout taken_connection_ws_timeouts() {
  return {std::chrono::seconds(30), std::chrono::seconds(60), true};
}

struct TakenConnection {
  boost::beast::tcp_stream stream;
  boost::beast::http::request<boost::beast::http::string_body> upgrade;
};

}  // namespace atb::listen_api
