/*
 * Accepts connections until the listener is closed and gives each its own detached coroutine, so a
 * slow client does not hold up the next accept. A connection coroutine reads a request, passes a
 * plain copy to the shared router and writes the answer, one request at a time. It ends on a
 * failed read or write, on a request without keep-alive, or when a route takes the socket over.
 */
#include "broker/runtime/http_api_server.hpp"

#include <fcntl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <chrono>

#include "broker/listen_api/taken_connection.hpp"
#include "common/log.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::runtime {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr std::string_view kTarget = "trellan_broker::runtime::http_api";

listen_api::HttpRequest plain_request(const http::request<http::string_body>& req) {
  listen_api::HttpRequest out;
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  // A header name sent twice gives two entries; nothing is merged here.
  for (const auto& field : req)
    out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  out.body = req.body();
  return out;
}

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket,
                                       std::shared_ptr<const listen_api::ApiRouter> router) {
  beast::tcp_stream stream(std::move(socket));
  // Lives across requests because a read may pull in bytes of the next one; a buffer made per
  // request would lose them.
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    auto reading = http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(reading);
    if (ec) co_return;  // closed by the client, or unreadable
    bool keep_alive = req.keep_alive();
    auto handling = router->handle(plain_request(req));
    auto outcome = co_await std::move(handling);
    if (outcome.upgrade) {
      // The stream is moved out here, so this path must return without reaching the write or the
      // shutdown below.
      auto taken = std::make_unique<listen_api::TakenConnection>(
          listen_api::TakenConnection{std::move(stream), std::move(req)});
      auto upgrading = outcome.upgrade(std::move(taken));
      co_await std::move(upgrading);
      co_return;
    }
    http::response<http::string_body> res{static_cast<http::status>(outcome.response.status), req.version()};
    res.set(http::field::content_type, outcome.response.content_type);
    // set replaces a field of the same name: a route's own Content-Type wins over the one above,
    // and of two equal names the last stays.
    for (const auto& [k, v] : outcome.response.headers) res.set(k, v);
    res.body() = std::move(outcome.response.body);
    res.keep_alive(keep_alive);
    // Derives Content-Length from the body, so it has to come after the body is in place.
    res.prepare_payload();
    auto writing = http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    auto [wec, written] = co_await std::move(writing);
    if (wec || !keep_alive) break;
  }
  boost::system::error_code ignored;
  // Closes only the sending side, after the last answer; an error means nothing more can be done
  // for this client.
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace

asio::awaitable<void> run_http_api_server(Listener listener,
                                          std::shared_ptr<const listen_api::ApiRouter> router) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto accepting = listener.async_accept(asio::as_tuple(asio::use_awaitable));
    auto [ec, socket] = co_await std::move(accepting);
    if (ec) {
      if (!listener.is_open()) {
        log::error(kTarget, "HTTP API server error", {log::field("error", ec.message())});
        co_return;
      }
      // Running out of descriptors and the like pass; the listener stays.
      log::warn(kTarget, "HTTP API accept failed", {log::field("error", ec.message())});
      // Without the pause, an accept that keeps failing at once would spin and flood the log; this
      // holds it to about 20 tries a second.
      asio::steady_timer pause(ex, std::chrono::milliseconds(50));
      auto pausing = pause.async_wait(asio::as_tuple(asio::use_awaitable));
      co_await std::move(pausing);
      continue;
    }
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    asio::co_spawn(ex, serve_connection(std::move(socket), router), asio::detached);
  }
}

}  // namespace atb::runtime
