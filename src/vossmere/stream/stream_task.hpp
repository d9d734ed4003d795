#pragma once
// The connection task of a stream client (internal to the client): owns the
// WebSocket connection, answers commands, pings, reconnects with backoff and
// re-subscribes its remembered channels after every reconnect.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "net/broadcast_channel.hpp"
#include "net/websocket_client.hpp"
#include "vossmere/events/ws_event.hpp"
#include "vossmere/stream/command_queue.hpp"
#include "vossmere/stream/stream_url.hpp"
#include "vossmere/stream/ws_types.hpp"
#include "vossmere/wire/json_types.hpp"

namespace vossmere::detail {

// The cells shared by a client and its task; each lock is held only to copy
// or write the value.
//
// The connected flag belongs to one connection generation: every connect
// (and every disconnect) starts a new one, and a task changes the flag only
// while its own generation is current. A task that is replaced while it waits
// or connects again can then never clear the flag of its successor's live
// connection.
class StreamCells {
 public:
  using Generation = std::uint64_t;

  explicit StreamCells(std::string token) : token_(std::move(token)) {}
  std::string token() const {
    std::lock_guard lock(token_mu_);
    return token_;
  }
  bool connected() const {
    std::lock_guard lock(connected_mu_);
    return connected_;
  }
  // A new generation whose connection is open.
  Generation start_generation() {
    std::lock_guard lock(connected_mu_);
    connected_ = true;
    return ++generation_;
  }
  // No generation owns the flag any more; it is clear.
  void end_generations() {
    std::lock_guard lock(connected_mu_);
    connected_ = false;
    ++generation_;
  }
  // Ignored unless `generation` is the current one.
  void set_connected(Generation generation, bool value) {
    std::lock_guard lock(connected_mu_);
    if (generation == generation_) connected_ = value;
  }

 private:
  mutable std::mutex token_mu_;
  std::string token_;
  mutable std::mutex connected_mu_;
  bool connected_ = false;
  Generation generation_ = 0;
};

struct StreamChannels {
  atb::net::BroadcastSender<WsEvent> typed = atb::net::make_broadcast_sender<WsEvent>(kTypedEventCapacity);
  atb::net::BroadcastSender<JsonValue> raw = atb::net::make_broadcast_sender<JsonValue>(kRawEventCapacity);
  atb::net::BroadcastSender<WsLifecycle> lifecycle =
      atb::net::make_broadcast_sender<WsLifecycle>(kLifecycleCapacity);
};

struct StreamSettings {
  std::string url;  // the normalised base
  StreamOrigin origin;
  std::uint32_t max_reconnect_attempts = kDefaultMaxReconnectAttempts;
  std::uint64_t max_reconnect_delay_ms = kDefaultMaxReconnectDelayMs;
  bool log_dropped_messages = false;
  double backoff_scale = 1.0;
  std::chrono::milliseconds ping_interval = kDefaultPingInterval;
  std::optional<std::string> ca_file;
};

struct StreamTaskSetup {
  boost::asio::any_io_executor strand;                    // the connection's own strand
  std::unique_ptr<atb::net::WebSocketClient> connection;  // open, made on `strand`
  CommandReceiver commands;
  std::shared_ptr<StreamCells> cells;
  StreamCells::Generation generation = 0;  // the task's own, from start_generation
  StreamChannels channels;                 // copies of the client's senders
  StreamSettings settings;
};

// Starts the task, detached, on the setup's strand.
void spawn_stream_task(StreamTaskSetup setup);

// Frames the task sends, as compact JSON with members in name order.
std::string subscribe_frame(const std::vector<std::string>& channels);
std::string unsubscribe_frame(const std::vector<std::string>& channels);
std::string ping_frame();

// The first `max_chars` characters of `text` (Unicode scalar values).
std::string_view truncate_chars(std::string_view text, std::size_t max_chars);

}  // namespace vossmere::detail
