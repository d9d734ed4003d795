/*
 * Holds the caller's side of a stream and hands the work to a detached task. Connecting opens a
 * socket on a new strand, then gives the task that socket, the receiving end of a fresh command
 * queue and copies of the settings and broadcast senders. From then on the two sides meet in the
 * queue, the channels and the shared cells, which carry the token and the connected flag. Dropping
 * the queue's sender is what tells a task that its client has gone.
 */
#include "vossmere/stream/ws_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/strand.hpp"
#include "net/websocket_client.hpp"
#include "vossmere/client/options.hpp"
#include "vossmere/stream/command_queue.hpp"
#include "vossmere/stream/stream_task.hpp"

namespace vossmere {

namespace asio = boost::asio;

namespace {

// Parameters by value: they live in the coroutine frame.
asio::awaitable<atb::net::WsResult<void>> open_connection(atb::net::WebSocketClient* ws, std::string url) {
  co_return co_await ws->connect(std::move(url));
}

}  // namespace

struct WsClient::Impl {
  asio::any_io_executor executor;
  detail::StreamSettings settings;
  std::shared_ptr<detail::StreamCells> cells;
  // Made with the client and kept across connects, so receivers can be taken before the first
  // connect and stay valid when a later task takes over.
  detail::StreamChannels channels;
  // Absent until the first successful connect and after disconnect.
  std::shared_ptr<detail::CommandSender> sender;
};

WsClient::WsClient(asio::any_io_executor executor, WsClientOptions options)
    : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.executor = std::move(executor);
  d.settings.url = normalize_ws_base_url(options.base_url ? *options.base_url : std::string(kDefaultBaseUrl));
  d.settings.origin.surface = options.origin_surface.value_or(std::string(kDefaultOriginSurface));
  d.settings.origin.client = options.origin_client.value_or(std::string(kDefaultOriginClient));
  d.settings.origin.version = options.origin_version.value_or(std::string(kSdkVersion));
  d.settings.max_reconnect_attempts = options.max_reconnect_attempts.value_or(kDefaultMaxReconnectAttempts);
  d.settings.max_reconnect_delay_ms = options.max_reconnect_delay_ms.value_or(kDefaultMaxReconnectDelayMs);
  d.settings.log_dropped_messages = options.log_dropped_messages;
  d.settings.backoff_scale = options.backoff_scale;
  d.settings.ping_interval = options.ping_interval;
  d.settings.ca_file = std::move(options.ca_file);
  d.cells = std::make_shared<detail::StreamCells>(std::move(options.token));
}

// Defaulted here, where Impl is a complete type, as unique_ptr needs to delete it. A moved-from
// client has a null impl_ and may only be destroyed or assigned to.
WsClient::~WsClient() = default;
WsClient::WsClient(WsClient&&) noexcept = default;
WsClient& WsClient::operator=(WsClient&&) noexcept = default;

asio::awaitable<VossResult<void>> WsClient::connect() {
  Impl& d = *impl_;
  // The flag is also false while a task waits to reconnect; a connect made then opens a second
  // connection, and its task replaces the waiting one.
  if (d.cells->connected()) co_return VossResult<void>{};
  auto url = build_stream_url(d.settings.url, d.cells->token(), d.settings.origin);
  if (!url.ok()) co_return std::move(url).error();

  asio::any_io_executor strand = atb::net::own_strand(d.executor);
  auto ws = std::make_unique<atb::net::WebSocketClient>(
      strand, atb::net::WsClientOptions{d.settings.ca_file, std::nullopt});
  // The connection is used from its strand only, the opening included.
  auto opening = open_connection(ws.get(), std::move(url).value());
  // Runs the opening on the strand and resumes here with its result. This frame owns `ws`
  // throughout, so the raw pointer given to the coroutine stays valid.
  auto opened = co_await asio::co_spawn(strand, std::move(opening), asio::use_awaitable);
  // Returning before the sender is replaced leaves an earlier task, with its queue and generation,
  // as it was.
  if (!opened) co_return box_ws_error(opened.error());

  // A task from an earlier connect finds its queue closed and stops.
  auto queue = detail::make_command_queue();
  d.sender = std::shared_ptr<detail::CommandSender>(std::move(queue.sender));
  // Set before the task starts, so a connection that ends at once leaves it
  // clear; an earlier task can no longer touch the flag.
  const auto generation = d.cells->start_generation();
  detail::spawn_stream_task(detail::StreamTaskSetup{strand, std::move(ws), std::move(queue.receiver), d.cells,
                                                    generation, d.channels, d.settings});
  co_return VossResult<void>{};
}

asio::awaitable<VossResult<void>> WsClient::subscribe(std::vector<std::string> channels) {
  // A copy of the shared pointer keeps the sender alive while the send below is suspended on a
  // full queue.
  auto sender = impl_->sender;
  if (!sender) co_return VossmereError::not_connected();
  // Named first: g++ 12 mishandles temporaries inside co_await operands.
  WsCommand command = WsSubscribe{std::move(channels)};
  const bool queued = co_await sender->send(std::move(command));
  // The send reports false when the task no longer takes commands, which callers see as the same
  // error as never having connected. Success means queued, not yet sent to the service.
  if (!queued) co_return VossmereError::not_connected();
  co_return VossResult<void>{};
}

asio::awaitable<VossResult<void>> WsClient::unsubscribe(std::vector<std::string> channels) {
  auto sender = impl_->sender;
  if (!sender) co_return VossmereError::not_connected();
  WsCommand command = WsUnsubscribe{std::move(channels)};
  const bool queued = co_await sender->send(std::move(command));
  if (!queued) co_return VossmereError::not_connected();
  co_return VossResult<void>{};
}

asio::awaitable<void> WsClient::disconnect() {
  // Taken out of the client first, so later commands fail with not_connected and task_running() is
  // false at once, even if the task is still closing its socket.
  auto sender = std::move(impl_->sender);
  impl_->sender.reset();
  if (sender) {
    WsCommand command = WsDisconnect{};
    (void)co_await sender->send(std::move(command));
    sender.reset();
  }
  // Moves the generation on as well as clearing the flag: if the task held generation 1, the
  // current one is now 2, and its late set_connected(1, ...) calls are ignored.
  impl_->cells->end_generations();
}

// Subscribe before connect to be sure of seeing the first open event, which the task publishes as
// soon as it runs.
atb::net::BroadcastReceiver<WsLifecycle> WsClient::subscribe_lifecycle() const {
  return impl_->channels.lifecycle.subscribe();
}
atb::net::BroadcastReceiver<JsonValue> WsClient::subscribe_raw_events() const {
  return impl_->channels.raw.subscribe();
}
// The task checks for room in the raw and typed channels together, so a slow receiver from here
// delays typed events too.
atb::net::BroadcastReceiver<JsonValue> WsClient::subscribe_raw_events_holding() const {
  return impl_->channels.raw.subscribe_holding();
}
atb::net::BroadcastReceiver<WsEvent> WsClient::subscribe_events() const {
  return impl_->channels.typed.subscribe();
}

// Differs from is_connected() during a reconnect delay: the task still takes commands then, while
// the connected flag is false.
bool WsClient::task_running() const {
  auto sender = impl_->sender;
  return sender && sender->consumer_alive();
}

void WsClient::on_task_end(std::function<void()> notify) const {
  auto sender = impl_->sender;
  if (!sender) {
    // Runs on the calling thread before this function returns, so the caller must not hold a lock
    // that `notify` takes.
    notify();
    return;
  }
  sender->on_consumer_gone(std::move(notify));
}

const std::string& WsClient::url() const {
  return impl_->settings.url;
}
bool WsClient::is_connected() const {
  return impl_->cells->connected();
}

WsClient new_ws_client(asio::any_io_executor executor, WsClientOptions options) {
  return WsClient(std::move(executor), std::move(options));
}

}  // namespace vossmere
