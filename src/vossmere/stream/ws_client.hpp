#pragma once
// The client of the service's event stream: one WebSocket connection over
// which the service pushes a workspace's events. A connection task (started
// by connect) owns the socket, pings, re-subscribes after reconnects and is
// the only publisher on the three broadcast channels: typed events (1024),
// raw events (1024) and lifecycle changes (128). Receivers that fall behind
// lose the oldest values and learn how many, except holding ones: while a
// holding receiver is a whole channel behind, the task reads no further
// frame from the socket (the service and TCP keep them), but goes on pinging
// and taking commands.
//
// connect and disconnect take the client exclusively (never call them at the
// same time as another operation); the rest may run alongside each other.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/broadcast_channel.hpp"
#include "vossmere/client/error.hpp"
#include "vossmere/events/ws_event.hpp"
#include "vossmere/stream/ws_types.hpp"
#include "vossmere/wire/json_types.hpp"

namespace vossmere {

class WsClient {
 public:
  // The connection task runs on `executor` (through a strand of its own).
  WsClient(boost::asio::any_io_executor executor, WsClientOptions options);
  ~WsClient();
  WsClient(WsClient&&) noexcept;
  WsClient& operator=(WsClient&&) noexcept;

  // Opens the connection and starts the connection task. Success at once,
  // doing nothing, while the task holds a connection.
  boost::asio::awaitable<VossResult<void>> connect();
  // Queues the command (waiting while the queue is full); NotConnected before
  // connect, after disconnect, or once the task has ended.
  boost::asio::awaitable<VossResult<void>> subscribe(std::vector<std::string> channels);
  boost::asio::awaitable<VossResult<void>> unsubscribe(std::vector<std::string> channels);
  // Tells the task to stop; never fails.
  boost::asio::awaitable<void> disconnect();

  // Receivers see only values sent after they were made.
  atb::net::BroadcastReceiver<WsLifecycle> subscribe_lifecycle() const;
  atb::net::BroadcastReceiver<JsonValue> subscribe_raw_events() const;
  // A raw-event receiver that loses nothing: a slow one holds the stream back.
  atb::net::BroadcastReceiver<JsonValue> subscribe_raw_events_holding() const;
  atb::net::BroadcastReceiver<WsEvent> subscribe_events() const;

  // Whether a connection task of this client runs: from connect until
  // disconnect, or until the task has given up reconnecting.
  bool task_running() const;
  // Runs `notify` once, on some thread, when no task runs any more; at once
  // when none does. Replaces an earlier notifier that has not run.
  void on_task_end(std::function<void()> notify) const;

  // The normalised base URL (no secret in it).
  const std::string& url() const;
  bool is_connected() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

WsClient new_ws_client(boost::asio::any_io_executor executor, WsClientOptions options);

}  // namespace vossmere
