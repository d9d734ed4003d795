#include "broker/service/stream_bridge.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <random>

#include "broker/protocol/event_line.hpp"
#include "broker/service/workspace_stream.hpp"
#include "common/log.hpp"
#include "net/park.hpp"
#include "vossmere/stream/ws_client.hpp"

namespace atb::service {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::string_view kWs = "trellan_broker::vossmere::ws";
constexpr std::string_view kSdkTarget = "trellan_broker::ws";
constexpr std::string_view kBrokerTarget = "broker::ws";

std::string channels_debug(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += json(names[i]).dump();
  }
  return out + "]";
}

// What the bridge's two tasks share; both run on the bridge's strand.
struct BridgeState {
  BridgeSettings settings;
  net::Sender<json> events_out;
  bool connected_before = false;
  // The loss of the connection has been announced and no Open has come since.
  bool down = false;
  // Set while the cycle's client has its task (connected, or reconnecting on
  // its own), so commands reach the service or its next connection.
  std::shared_ptr<vossmere::WsClient> connected;

  void announce(std::string_view status) {
    protocol::emit_event(protocol::EventEmitter{settings.emit_events}, "connection",
                         json{{"status", status}});
  }
};

// Waits until either receiver has something (a value, a lag count or the
// close), or the client's task has ended.
asio::awaitable<void> wait_either(net::BroadcastReceiver<json>& raw,
                                  net::BroadcastReceiver<vossmere::WsLifecycle>& life,
                                  const vossmere::WsClient& client) {
  std::uint64_t raw_ticket = 0, life_ticket = 0;
  auto arm = [&](net::detail::Fire fire) {
    raw_ticket = raw.on_ready(fire);
    life_ticket = life.on_ready(fire);
    client.on_task_end(fire);
    return true;
  };
  co_await net::detail::async_park(std::move(arm), asio::use_awaitable);
  raw.cancel_ready(raw_ticket);
  life.cancel_ready(life_ticket);
}

// One receive of the raw events: a value goes on to the broker, waiting for
// room (the raw receiver holds the stream back meanwhile, so nothing is
// skipped). False when the channel is closed.
asio::awaitable<bool> pass_on(BridgeState& st, net::BroadcastRecv<json>& got) {
  if (got.has_value()) {
    auto value = std::move(got.get());
    co_await st.events_out.send(std::move(value));
  } else if (got.is_lagged()) {
    log::warn(kWs, "event receiver lagged, skipped events",
              {log::field("target", kSdkTarget), log::field("skipped", got.missed())});
  } else if (got.is_closed()) {
    log::info(kWs, "SDK event channel closed", {log::field("target", kBrokerTarget)});
    co_return false;
  }
  co_return true;
}

// The loss of the connection, announced once per loss.
asio::awaitable<void> announce_down(BridgeState& st) {
  if (st.down) co_return;
  st.down = true;
  st.announce("disconnected");
  auto notice = connection_notice("disconnected");
  co_await st.events_out.send(std::move(notice));
}

// The connected state: raw events and lifecycle changes, served in random
// order when both are ready. A drop of the connection is announced, and the
// client's own task makes the one reconnection (its Open is "reconnected");
// returns once that task has ended (it gave up) with nothing left to serve.
asio::awaitable<void> select_loop(BridgeState& st, net::BroadcastReceiver<json>& raw,
                                  net::BroadcastReceiver<vossmere::WsLifecycle>& life,
                                  const vossmere::WsClient& client) {
  std::minstd_rand rng{std::random_device{}()};
  for (;;) {
    bool raw_first = (rng() & 1) != 0;
    bool handled = false;
    for (int pass = 0; pass < 2 && !handled; ++pass) {
      bool take_raw = (pass == 0) == raw_first;
      if (take_raw) {
        auto got = raw.try_recv();
        if (got.is_empty()) continue;
        handled = true;
        auto passing = pass_on(st, got);
        if (!co_await std::move(passing)) co_return;
      } else {
        auto got = life.try_recv();
        if (got.is_empty()) continue;
        handled = true;
        if (got.is_lagged()) continue;
        if (got.is_closed()) {
          log::info(kWs, "SDK lifecycle channel closed", {log::field("target", kBrokerTarget)});
          co_return;
        }
        const auto& change = got.get();
        switch (change.kind) {
          case vossmere::WsLifecycle::Kind::Open: {
            log::info(kWs, "SDK WebSocket re-opened", {log::field("target", kBrokerTarget)});
            st.down = false;
            st.announce("reconnected");
            auto notice = connection_notice("reconnected");
            co_await st.events_out.send(std::move(notice));
            break;
          }
          case vossmere::WsLifecycle::Kind::Close: {
            log::info(kWs, "WebSocket closed by SDK", {log::field("target", kBrokerTarget)});
            // The stream published every event it read before its close:
            // they still reach the broker, whichever source was drawn first.
            // The channel holds no more than its capacity of them.
            for (std::size_t n = 0; n < vossmere::kRawEventCapacity; ++n) {
              auto got = raw.try_recv();
              if (got.is_empty()) break;
              auto passing = pass_on(st, got);
              if (!co_await std::move(passing)) co_return;
            }
            // The stream's task reconnects by itself: a connection of the
            // bridge's own would be a second one.
            auto announcing = announce_down(st);
            co_await std::move(announcing);
            break;
          }
          case vossmere::WsLifecycle::Kind::Error:
            log::warn(kWs, "SDK lifecycle error",
                      {log::field("target", kSdkTarget), log::field("error", change.error)});
            break;
          case vossmere::WsLifecycle::Kind::Reconnecting:
            log::info(kWs, "SDK reconnecting",
                      {log::field("target", kBrokerTarget), log::field("attempt", change.attempt)});
            protocol::emit_event(protocol::EventEmitter{st.settings.emit_events}, "connection",
                                 json{{"attempt", change.attempt}, {"status", "reconnecting"}});
            break;
        }
      }
    }
    if (!handled) {
      // Both looked at and empty: a task that has ended publishes no more.
      if (!client.task_running()) co_return;
      auto waiting = wait_either(raw, life, client);
      co_await std::move(waiting);
    }
  }
}

// Enable, connect, subscribe, serve, and after a failure or a loss pause
// and start again; runs until cancelled.
asio::awaitable<void> connection_cycle(std::shared_ptr<BridgeState> st) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto client_copy = st->settings.client;
    auto enabled = co_await ensure_workspace_stream_enabled(std::move(client_copy));
    if (enabled)
      log::warn(kWs, "failed to enable workspace stream before websocket connect",
                {log::field("target", kSdkTarget), log::field("error", *enabled)});

    vossmere::WsClientOptions options;
    options.token = st->settings.client.api_key;
    options.base_url = st->settings.stream_base_url;
    options.log_dropped_messages = false;
    options.backoff_scale = st->settings.backoff_scale;
    auto client = std::make_shared<vossmere::WsClient>(vossmere::new_ws_client(ex, std::move(options)));

    auto connected = co_await client->connect();
    if (!connected.ok()) {
      log::warn(kWs, "SDK ws connect failed",
                {log::field("target", kSdkTarget), log::field("base_url", st->settings.stream_base_url),
                 log::field("error", connected.error().to_string())});
    } else {
      std::string status = st->connected_before ? "reconnected" : "connected";
      st->connected_before = true;
      st->down = false;
      st->connected = client;
      log::info(kWs, "WebSocket " + status,
                {log::field("target", kBrokerTarget), log::field("base_url", st->settings.stream_base_url),
                 log::field("status", status)});
      st->announce(status);
      auto notice = connection_notice(status);
      co_await st->events_out.send(std::move(notice));

      std::vector<std::string> names;
      {
        std::lock_guard lock(st->settings.channel_counts->mu);
        for (const auto& [name, count] : st->settings.channel_counts->counts) names.push_back(name);
      }
      if (!names.empty()) {
        auto subscribed = co_await client->subscribe(names);
        if (subscribed.ok())
          log::info(kWs, "subscribed websocket to broker channels after connect",
                    {log::field("target", kBrokerTarget), log::field("channels", channels_debug(names))});
        else
          log::warn(kWs, "failed to subscribe websocket to broker channels after connect",
                    {log::field("target", kSdkTarget), log::field("channels", channels_debug(names)),
                     log::field("error", subscribed.error().to_string())});
      }

      {
        // Holding: while the broker is busy the stream stops reading instead
        // of skipping events.
        auto raw = client->subscribe_raw_events_holding();
        auto life = client->subscribe_lifecycle();
        co_await select_loop(*st, raw, life, *client);
      }
      st->connected.reset();
    }

    // A failed attempt is announced each time, a loss once.
    if (!connected.ok()) st->down = false;
    auto announcing = announce_down(*st);
    co_await std::move(announcing);

    asio::steady_timer pause(ex, st->settings.retry_pause);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> subscribe_channels(BridgeState& st, const std::vector<std::string>& channels) {
  std::vector<std::string> joined;
  {
    std::lock_guard lock(st.settings.channel_counts->mu);
    for (const auto& name : channels) {
      auto [it, inserted] = st.settings.channel_counts->counts.try_emplace(name, 0);
      if (inserted) joined.push_back(name);
      ++it->second;
    }
  }
  if (joined.empty()) co_return;
  // Not connected: the next connection subscribes every counted channel.
  if (auto client = st.connected) {
    auto subscribed = co_await client->subscribe(joined);
    if (subscribed.ok())
      log::info(kWs, "subscribed websocket to newly joined broker channels",
                {log::field("target", kBrokerTarget), log::field("channels", channels_debug(joined))});
    else
      log::warn(kWs, "failed to subscribe websocket to newly joined broker channels",
                {log::field("target", kSdkTarget), log::field("channels", channels_debug(joined)),
                 log::field("error", subscribed.error().to_string())});
  }
  for (const auto& name : joined) {
    auto notice = channel_join_notice(name);
    co_await st.events_out.send(std::move(notice));
  }
}

asio::awaitable<void> unsubscribe_channels(BridgeState& st, const std::vector<std::string>& channels) {
  std::vector<std::string> left;
  {
    std::lock_guard lock(st.settings.channel_counts->mu);
    auto& counts = st.settings.channel_counts->counts;
    for (const auto& name : channels) {
      auto it = counts.find(name);
      if (it == counts.end()) continue;
      if (--it->second == 0) {
        counts.erase(it);
        left.push_back(name);
      }
    }
  }
  if (left.empty()) co_return;
  if (auto client = st.connected) {
    auto done = co_await client->unsubscribe(left);
    if (done.ok())
      log::info(kWs, "unsubscribed websocket from broker channels",
                {log::field("target", kBrokerTarget), log::field("channels", channels_debug(left))});
    else
      log::warn(kWs, "failed to unsubscribe websocket from broker channels",
                {log::field("target", kSdkTarget), log::field("channels", channels_debug(left)),
                 log::field("error", done.error().to_string())});
  }
}

// Takes commands until a Shutdown or the close of the channel.
asio::awaitable<void> command_loop(std::shared_ptr<BridgeState> st, net::Receiver<BridgeCommand>& commands) {
  for (;;) {
    auto command = co_await commands.recv();
    if (!command || command->kind == BridgeCommand::Kind::Shutdown) co_return;
    switch (command->kind) {
      case BridgeCommand::Kind::Publish: {
        auto value = std::move(command->value);
        co_await st->events_out.send(std::move(value));
        break;
      }
      case BridgeCommand::Kind::SubscribeChannels: {
        auto step = subscribe_channels(*st, command->channels);
        co_await std::move(step);
        break;
      }
      case BridgeCommand::Kind::UnsubscribeChannels: {
        auto step = unsubscribe_channels(*st, command->channels);
        co_await std::move(step);
        break;
      }
      case BridgeCommand::Kind::Shutdown:
        co_return;
    }
  }
}

}  // namespace

std::shared_ptr<ChannelCounts> channel_counts_from(const std::vector<std::string>& channels) {
  auto counts = std::make_shared<ChannelCounts>();
  for (const auto& name : channels) ++counts->counts[name];
  return counts;
}

json connection_notice(std::string_view status) {
  return json{{"payload", {{"status", status}}}, {"type", "broker.connection"}};
}

json channel_join_notice(std::string_view channel) {
  return json{{"payload", {{"channel", channel}}}, {"type", "broker.channel_join"}};
}

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

asio::awaitable<void> run_vossmere_ws_bridge(BridgeSettings settings, net::Sender<json> events_out,
                                             net::Receiver<BridgeCommand> commands) {
  using namespace asio::experimental::awaitable_operators;
  auto st = std::make_shared<BridgeState>();
  st->settings = std::move(settings);
  if (!st->settings.channel_counts) st->settings.channel_counts = std::make_shared<ChannelCounts>();
  st->events_out = std::move(events_out);

  // The command task ends the bridge; the cycle is cancelled with it.
  auto both = command_loop(st, commands) || connection_cycle(st);
  try {
    co_await std::move(both);
  } catch (const std::exception&) {
  }
  if (auto client = st->connected) {
    st->connected.reset();
    co_await client->disconnect();
  }
  commands.close();
}

#pragma GCC diagnostic pop

}  // namespace atb::service
