#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <random>

#include <nlohmann/json.hpp>

#include "broker/listen_api/run_id.hpp"
#include "broker/listen_api/taken_connection.hpp"
#include "broker/listen_api/ws_sessions.hpp"
#include "common/log.hpp"
#include "net/broadcast_channel_asio.hpp"
#include "net/interval.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::listen_api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

constexpr std::string_view kTarget = "trellan_broker::listen_api";
constexpr auto kPingPeriod = std::chrono::seconds(30);

using Ws = websocket::stream<beast::tcp_stream>;

// `text` outlives the write: every caller awaits it at once.
asio::awaitable<bool> send_text(Ws& ws, const std::string& text) {
  ws.text(true);
  auto writing = ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  auto [ec, n] = co_await std::move(writing);
  co_return !ec;
}

asio::awaitable<bool> send_ping(Ws& ws) {
  auto pinging = ws.async_ping({}, asio::as_tuple(asio::use_awaitable));
  auto [ec] = co_await std::move(pinging);
  co_return !ec;
}

// What the client sends is read only to learn that it has gone: a Close is
// answered with a Close by the WebSocket layer (which also answers Pings);
// every message is dropped unread.
template <class Wake>
asio::awaitable<void> read_client_frames(Ws& ws, std::shared_ptr<Wake> wake) {
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto receiving = ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(receiving);
    (void)n;
    if (ec) break;
  }
  wake->client_gone = true;
  if (wake->waiting) wake->signal.emit(asio::cancellation_type::terminal);
}

// Told to a client the broadcast left behind, before the oldest text still
// held: how many texts it will never see. Numbered ones among them show as
// a gap in "seq" and can be read again from the replay.
std::string live_gap_notice(std::uint64_t skipped) {
  return R"({"kind":"live_gap","skipped":)" + std::to_string(skipped) + "}";
}

std::string gap_notice(std::uint64_t oldest, std::uint64_t since, std::uint64_t latest) {
  return R"({"kind":"replay_gap","oldestAvailable":)" + std::to_string(oldest) + R"(,"requestedSinceSeq":)" +
         std::to_string(since) + R"(,"runId":)" + nlohmann::json(broker_run_id()).dump() + R"(,"seq":)" +
         std::to_string(latest) + "}";
}

// The /ws connections open in this process, for the shutdown's wait.
std::atomic<std::size_t> dashboards_open{0};
struct OpenDashboard {
  OpenDashboard() { dashboards_open.fetch_add(1); }
  ~OpenDashboard() { dashboards_open.fetch_sub(1); }
  OpenDashboard(const OpenDashboard&) = delete;
  OpenDashboard& operator=(const OpenDashboard&) = delete;
};

constexpr std::chrono::seconds kCloseAnswerLimit{1};

}  // namespace

asio::awaitable<void> wait_for_dashboards_closed(std::chrono::steady_clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  while (dashboards_open.load() != 0 && std::chrono::steady_clock::now() < deadline) {
    asio::steady_timer pause(ex, std::chrono::milliseconds(10));
    auto pausing = pause.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(pausing);
  }
}

asio::awaitable<void> dashboard_events_ws(TakenConnectionPtr connection, DashboardSender events_tx,
                                          ReplayBuffer replay, std::uint64_t since) {
  Ws ws(std::move(connection->stream));
  ws.set_option(taken_connection_ws_timeouts());
  {
    auto accepting = ws.async_accept(connection->upgrade, asio::as_tuple(asio::use_awaitable));
    auto [ec] = co_await std::move(accepting);
    if (ec) co_return;
  }
  connection.reset();
  OpenDashboard counted;
  DashboardReceiver rx = events_tx.subscribe();
  { auto released = std::move(events_tx); }
  log::info(kTarget, "dashboard WS client connected");

  const std::uint64_t latest = replay.latest_seq();
  auto reading = replay.read_since(since);
  ReplayWindow window = co_await std::move(reading);
  if (window.gap) {
    const std::string notice = gap_notice(window.oldest_available, since, latest);
    auto sending = send_text(ws, notice);
    co_await std::move(sending);
  }
  for (const auto& entry : window.events) {
    if (entry.seq > latest || !entry.text) continue;
    auto sending = send_text(ws, *entry.text);
    if (!co_await std::move(sending)) co_return;
  }
  window.events.clear();

  std::minstd_rand coin(std::random_device{}());
  net::IntervalSchedule pings(kPingPeriod, std::chrono::steady_clock::now());
  // One timer for the next Ping, armed when that time changes: when it
  // fires during a wait it cancels the receive, so waiting for an event
  // costs no timer and no second task per event. The client reader cancels
  // it the same way when the client has gone.
  struct PingWake {
    asio::cancellation_signal signal;
    bool waiting = false;
    bool client_gone = false;
  };
  auto wake = std::make_shared<PingWake>();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::optional<std::chrono::steady_clock::time_point> armed_for;
  // What to do with one receive; false ends the connection.
  bool going_away = false;
  auto handle = [&](net::BroadcastRecv<DashboardText>& got) -> asio::awaitable<bool> {
    if (got.is_closed()) co_return false;
    if (got.is_lagged()) {
      log::warn(kTarget, "dashboard WS client lagged, skipped messages",
                {log::field("skipped", got.missed())});
      const std::string notice = live_gap_notice(got.missed());
      auto sending = send_text(ws, notice);
      co_return co_await std::move(sending);
    }
    if (!got.has_value()) co_return true;
    const DashboardText& item = got.get();
    // An item without text: the broker is ending.
    if (!item.text) {
      going_away = true;
      co_return false;
    }
    if (item.seq && *item.seq <= latest) co_return true;
    auto sending = send_text(ws, *item.text);
    co_return co_await std::move(sending);
  };
  auto live = [&]() -> asio::awaitable<void> {
    for (;;) {
      if (wake->client_gone) break;
      const auto now = std::chrono::steady_clock::now();
      const bool tick_due = now >= pings.next_due();
      if (tick_due && (coin() & 1)) {
        pings.poll(now);
        auto pinging = send_ping(ws);
        if (!co_await std::move(pinging)) break;
        continue;
      }
      auto got = rx.try_recv();
      if (!got.is_empty()) {
        auto handling = handle(got);
        if (!co_await std::move(handling)) break;
        continue;
      }
      if (tick_due) {
        pings.poll(now);
        auto pinging = send_ping(ws);
        if (!co_await std::move(pinging)) break;
        continue;
      }
      if (armed_for != pings.next_due()) {
        armed_for = pings.next_due();
        timer.expires_at(*armed_for);
        timer.async_wait([wake](const boost::system::error_code& ec) {
          if (!ec && wake->waiting) wake->signal.emit(asio::cancellation_type::terminal);
        });
      }
      wake->waiting = true;
      auto receiving =
          net::async_recv(rx, asio::bind_cancellation_slot(wake->signal.slot(), asio::use_awaitable));
      auto waited = co_await std::move(receiving);
      wake->waiting = false;
      if (waited.is_empty()) continue;  // the Ping is due
      auto handling = handle(waited);
      if (!co_await std::move(handling)) break;
    }
    if (going_away && !wake->client_gone) {
      // The broker ends: the client is told so (RFC 6455 1001) and its answer
      // is read by the reader; one that does not answer is dropped after a second.
      ws.set_option(beast::websocket::stream_base::timeout{kCloseAnswerLimit, beast::websocket::stream_base::none(),
                                                           false});
      auto closing = ws.async_close(beast::websocket::close_code::going_away, asio::as_tuple(asio::use_awaitable));
      (void)co_await std::move(closing);
    }
    // Stop the reader: no more bytes from the client.
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(asio::ip::tcp::socket::shutdown_receive, ignored);
  };
  // Both on this connection's strand: the reader only flags and wakes the live phase.
  using namespace asio::experimental::awaitable_operators;
  auto both = live() && read_client_frames(ws, wake);
  co_await std::move(both);
  log::info(kTarget, "dashboard WS client disconnected");
}

}  // namespace atb::listen_api
