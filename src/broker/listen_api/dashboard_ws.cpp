#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <random>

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

asio::awaitable<bool> send_text(Ws& ws, std::string text) {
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

std::string gap_notice(std::uint64_t oldest, std::uint64_t since, std::uint64_t latest) {
  return R"({"kind":"replay_gap","oldestAvailable":)" + std::to_string(oldest) + R"(,"requestedSinceSeq":)" +
         std::to_string(since) + R"(,"seq":)" + std::to_string(latest) + "}";
}

}  // namespace

asio::awaitable<void> dashboard_events_ws(TakenConnectionPtr connection, DashboardSender events_tx,
                                          ReplayBuffer replay, std::uint64_t since) {
  Ws ws(std::move(connection->stream));
  {
    auto accepting = ws.async_accept(connection->upgrade, asio::as_tuple(asio::use_awaitable));
    auto [ec] = co_await std::move(accepting);
    if (ec) co_return;
  }
  connection.reset();
  DashboardReceiver rx = events_tx.subscribe();
  { auto released = std::move(events_tx); }
  log::info(kTarget, "dashboard WS client connected");

  const std::uint64_t latest = replay.latest_seq();
  auto reading = replay.read_since(since);
  ReplayWindow window = co_await std::move(reading);
  if (window.gap) {
    auto sending = send_text(ws, gap_notice(window.oldest_available, since, latest));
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
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // What to do with one receive; false ends the connection.
  auto handle = [&](net::BroadcastRecv<DashboardText>& got) -> asio::awaitable<bool> {
    if (got.is_closed()) co_return false;
    if (got.is_lagged()) {
      log::warn(kTarget, "dashboard WS client lagged, skipped messages",
                {log::field("skipped", got.missed())});
      co_return true;
    }
    if (!got.has_value()) co_return true;
    const DashboardText& item = got.get();
    if (item.seq && *item.seq <= latest) co_return true;
    auto sending = send_text(ws, *item.text);
    co_return co_await std::move(sending);
  };
  for (;;) {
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
    using namespace asio::experimental::awaitable_operators;
    timer.expires_at(pings.next_due());
    auto receiving = net::async_recv(rx, asio::use_awaitable);
    auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto racing = std::move(receiving) || std::move(waiting);
    auto first = co_await std::move(racing);
    if (first.index() == 0) {
      auto handling = handle(std::get<0>(first));
      if (!co_await std::move(handling)) break;
    }
  }
  log::info(kTarget, "dashboard WS client disconnected");
}

}  // namespace atb::listen_api
