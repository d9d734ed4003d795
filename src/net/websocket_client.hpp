#pragma once
// WebSocket client (Boost.Beast) for ws:// and wss:// URLs. wss peers are
// always verified: chain against the system store, host name, SNI. The
// opening handshake carries only the protocol's own headers.
//
// Use one client from one executor (a strand when the io_context has several
// threads). One receive and one send/ping/close may be in flight at the same
// time; cancelling a pending receive ends the connection. URLs never appear
// in error texts unredacted.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace atb::net {

enum class WsErrorKind {
  Url,             // the URL does not parse or is not ws/wss
  Connect,         // name resolution or TCP connection failed
  Tls,             // TLS handshake or peer verification failed
  Handshake,       // the server refused the upgrade
  Timeout,         // the opening of the connection took too long
  ConnectionLost,  // the stream ended without a closing handshake, or was reset
  NotOpen,         // no connection (never opened, closed or aborted)
  Other,
};

std::string_view ws_error_kind_name(WsErrorKind kind);

struct WsError {
  WsErrorKind kind = WsErrorKind::Other;
  std::string message;
};

template <class T>
class WsResult {
 public:
  WsResult(T value) : value_(std::move(value)) {}        // NOLINT
  WsResult(WsError error) : value_(std::move(error)) {}  // NOLINT
  bool ok() const { return value_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(value_); }
  const T& value() const { return std::get<0>(value_); }
  const WsError& error() const { return std::get<1>(value_); }

 private:
  std::variant<T, WsError> value_;
};

template <>
class WsResult<void> {
 public:
  WsResult() = default;
  WsResult(WsError error) : error_(std::move(error)) {}  // NOLINT
  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const WsError& error() const { return *error_; }

 private:
  std::optional<WsError> error_;
};

enum class WsMessageKind { Text, Binary, Close };

// One data message, or the peer's close frame (after which the connection is done).
struct WsMessage {
  WsMessageKind kind = WsMessageKind::Text;
  std::string data;                         // payload; the reason for Close
  std::optional<std::uint16_t> close_code;  // Close only; none when the frame had no code
};

enum class WsControlKind { Ping, Pong, Close };

struct WsClientOptions {
  // Trust anchors (PEM file) used instead of the system store; for private
  // deployments and tests. Verification stays on either way.
  std::optional<std::string> ca_file;
  // Limit on connecting plus the TLS handshake, and again on the WebSocket
  // handshake; none means only the WebSocket layer's own handshake limit (30 s).
  std::optional<std::chrono::milliseconds> open_timeout;
};

class WebSocketClient {
 public:
  explicit WebSocketClient(boost::asio::any_io_executor executor, WsClientOptions options = {});
  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  // Opens a connection; an open one is dropped first.
  boost::asio::awaitable<WsResult<void>> connect(std::string url);
  boost::asio::awaitable<WsResult<void>> send_text(std::string text);
  // A ping control frame; pings from the peer are answered by the client itself.
  boost::asio::awaitable<WsResult<void>> ping(std::string payload = {});
  // The next data message or the peer's close frame. Control frames are not
  // returned; see set_control_handler.
  boost::asio::awaitable<WsResult<WsMessage>> receive();
  // Sends a close frame without status code or reason and completes the
  // closing handshake.
  boost::asio::awaitable<WsResult<void>> close();
  // Drops the connection at once, without a closing handshake.
  void abort();

  bool is_open() const;

  // Called for control frames seen while receiving.
  void set_control_handler(std::function<void(WsControlKind, std::string_view payload)> handler);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace atb::net
