#pragma once
// A connection a route took over for a WebSocket: the socket and the
// upgrade request as the server read it. Only WebSocket code includes this.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "broker/listen_api/http_types.hpp"

namespace atb::listen_api {

struct TakenConnection {
  boost::beast::tcp_stream stream;
  boost::beast::http::request<boost::beast::http::string_body> upgrade;
};

}  // namespace atb::listen_api
