/*
 * Wraps a Beast WebSocket stream so that tests can take arrivals one by one without a thread.
 * Connecting and sending block, while reading is asynchronous and moves on only while next() runs
 * the io_context. The read handler and the control callback both append to one queue, which next()
 * empties from the front; next_message() is a filter on top of it. At most one read is
 * outstanding, and it outlives a next() that timed out, so a late message is kept for the
 * following call.
 */
#include "fakes/ws_test_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <deque>

namespace atb_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Handlers hold a pointer to this object, so it must stay at one address; the client moves only
// the unique_ptr to it.
struct WsTestClient::Impl {
  // Declared before the stream that uses it, so it is destroyed after it.
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buffer;
  std::deque<Received> queue;
  // True from the start of a read until its handler has run, which may span several calls of
  // next().
  bool reading = false;
  // Set by the first failed read, a Close included; no read is started after that.
  bool ended = false;

  void arm_control() {
    // Beast calls this from within a read, so several Pings can be queued before the message that
    // the read was for.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      Received r;
      r.data = std::string(payload);
      if (kind == websocket::frame_type::ping)
        r.kind = Received::Kind::Ping;
      else if (kind == websocket::frame_type::pong)
        r.kind = Received::Kind::Pong;
      else
        return;  // the close is reported by the read
      queue.push_back(std::move(r));
    });
  }

  void start_read() {
    // Beast allows only one read at a time, and next() calls this on every turn of its loop.
    if (reading || ended) return;
    reading = true;
    // async_read appends to the buffer, so the previous message would otherwise lead the new one.
    buffer.clear();
    ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
      reading = false;
      Received r;
      if (ec) {
        ended = true;
        r.kind = Received::Kind::Close;
        if (ec == websocket::error::closed) {
          // "0" for a Close without a code, else the code and any reason.
          const auto& why = ws.reason();
          r.data = std::to_string(static_cast<unsigned>(why.code));
          // A Close with code 1000 and reason "bye" becomes "1000 bye".
          if (!why.reason.empty()) r.data += " " + std::string(why.reason.data(), why.reason.size());
        } else {
          r.data = "error: " + ec.message();
        }
      } else {
        r.kind = ws.got_text() ? Received::Kind::Text : Received::Kind::Binary;
        r.data = beast::buffers_to_string(buffer.data());
      }
      queue.push_back(std::move(r));
    });
  }
};

WsTestClient::WsTestClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsTestClient::~WsTestClient() {
  beast::error_code ignored;
  // Closing the socket aborts a read that is still outstanding. The poll then runs its handler
  // while impl_ is still alive, and the restart is needed because a stopped io_context would run
  // nothing.
  beast::get_lowest_layer(impl_->ws).socket().close(ignored);
  impl_->ioc.restart();
  impl_->ioc.poll();
}

std::pair<std::unique_ptr<WsTestClient>, WsTestClient::Refused> WsTestClient::connect(
    std::uint16_t port, const std::string& target, const Headers& headers) {
  auto impl = std::make_unique<Impl>();
  Refused refused;
  beast::error_code ec;
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  beast::get_lowest_layer(impl->ws).socket().connect(endpoint, ec);
  // No TCP connection: the refusal goes back with its status still 0.
  if (ec) return {nullptr, refused};
  impl->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    // `set` replaces a field of the same name, so of two equal names in `headers` the last one
    // wins.
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  websocket::response_type res;
  // Passing `res` keeps the server's HTTP answer, so an upgrade turned down with 401, for example,
  // can be reported with status and body.
  impl->ws.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
  if (ec) {
    refused.status = res.result_int();
    refused.body = res.body();
    return {nullptr, refused};
  }
  impl->arm_control();
  return {std::unique_ptr<WsTestClient>(new WsTestClient(std::move(impl))), refused};
}

bool WsTestClient::send_text(const std::string& text) {
  beast::error_code ec;
  // The text or binary mode stays on the stream, so each send sets its own.
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text), ec);
  return !ec;
}

bool WsTestClient::send_binary(const std::string& bytes) {
  beast::error_code ec;
  impl_->ws.binary(true);
  impl_->ws.write(asio::buffer(bytes), ec);
  return !ec;
}

bool WsTestClient::ping(const std::string& payload) {
  // A control frame carries at most 125 bytes of payload, which is also the capacity of ping_data.
  beast::error_code ec;
  impl_->ws.ping(websocket::ping_data(payload.c_str()), ec);
  return !ec;
}

bool WsTestClient::pong(const std::string& payload) {
  beast::error_code ec;
  impl_->ws.pong(websocket::ping_data(payload.c_str()), ec);
  return !ec;
}

bool WsTestClient::close(bool with_code) {
  // A Close frame written by hand: the stream's own close would wait for
  // the answer, and tests want to see what comes back themselves.
  std::string frame;
  // 0x88 is the final-fragment bit 0x80 with opcode 8, Close.
  frame.push_back(static_cast<char>(0x88));
  std::string payload;
  // 0x03E8 is 1000, normal closure, high byte first.
  if (with_code) payload = std::string("\x03\xE8", 2);
  // The high bit says that the frame is masked, as a client's must be; the rest is the length, so
  // 0x82 with a code and 0x80 without.
  frame.push_back(static_cast<char>(0x80 | payload.size()));
  const char mask[4] = {1, 2, 3, 4};
  frame.append(mask, 4);
  // With this mask the two code bytes 03 E8 go out as 02 EA.
  for (std::size_t i = 0; i < payload.size(); ++i)
    frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  beast::error_code ec;
  // Written below the WebSocket layer, so Beast doesn't know of the Close and next() can still
  // read the answer.
  asio::write(beast::get_lowest_layer(impl_->ws).socket(), asio::buffer(frame), ec);
  return !ec;
}

std::optional<WsTestClient::Received> WsTestClient::next(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (impl_->queue.empty()) {
    // Once the end was taken from the queue, further calls give nothing at once instead of
    // waiting.
    if (impl_->ended && !impl_->reading) return std::nullopt;
    impl_->start_read();
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    impl_->ioc.restart();
    // Runs at most one handler, which need not queue anything, hence the loop. The restart before
    // it is needed when an earlier run has stopped the context.
    impl_->ioc.run_one_for(deadline - now);
  }
  auto r = std::move(impl_->queue.front());
  impl_->queue.pop_front();
  // Counted when taken, not on arrival, so Pings still queued are missing from pings_seen().
  if (r.kind == Received::Kind::Ping) ++pings_;
  return r;
}

std::optional<WsTestClient::Received> WsTestClient::next_message(std::chrono::milliseconds limit) {
  // One deadline covers the whole call, so a steady flow of Pings can't extend it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto r = next(left);
    if (!r) return r;
    if (r->kind == Received::Kind::Ping || r->kind == Received::Kind::Pong) continue;
    // A Close comes back here too, so callers must look at the kind.
    return r;
  }
}

}  // namespace atb_test
