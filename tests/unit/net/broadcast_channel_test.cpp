#include "net/broadcast_channel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>

#include "net/broadcast_channel_asio.hpp"
#include "unit/net/net_test_support.hpp"

namespace {

using atb::net::BroadcastReceiver;
using atb::net::make_broadcast;
namespace asio = boost::asio;

std::vector<int> drain_values(BroadcastReceiver<int>& rx) {
  std::vector<int> out;
  for (;;) {
    auto r = rx.try_recv();
    if (!r.has_value()) break;
    out.push_back(r.get());
  }
  return out;
}

TEST(BroadcastChannel, EveryReceiverGetsValuesSentAfterItExisted) {
  auto [tx, a] = make_broadcast<int>(8);
  tx.send(1);
  auto b = tx.subscribe();
  EXPECT_EQ(tx.send(2), 2u);
  EXPECT_EQ(drain_values(a), (std::vector<int>{1, 2}));
  EXPECT_EQ(drain_values(b), (std::vector<int>{2}));
  EXPECT_TRUE(a.try_recv().is_empty());
}

TEST(BroadcastChannel, SlowReceiverLearnsHowManyItMissedThenGetsOldestHeld) {
  auto [tx, slow] = make_broadcast<int>(4);
  auto fast = tx.subscribe();
  std::vector<int> fast_seen;
  for (int i = 0; i < 10; ++i) {
    tx.send(i);
    fast_seen.push_back(fast.try_recv().get());
  }
  EXPECT_EQ(fast_seen.size(), 10u);

  auto first = slow.try_recv();
  ASSERT_TRUE(first.is_lagged());
  EXPECT_EQ(first.missed(), 6u);
  EXPECT_EQ(drain_values(slow), (std::vector<int>{6, 7, 8, 9}));

  // Lagging again after catching up counts only the new loss.
  for (int i = 10; i < 15; ++i) tx.send(i);
  auto again = slow.try_recv();
  ASSERT_TRUE(again.is_lagged());
  EXPECT_EQ(again.missed(), 1u);
  EXPECT_EQ(drain_values(slow), (std::vector<int>{11, 12, 13, 14}));
}

// With a byte limit, large values push the oldest out long before the
// capacity: a receiver behind learns how many it lost and goes on with what
// is held; the newest is held whatever its weight, and held values' own
// memory goes with them.
TEST(BroadcastChannel, AByteLimitPushesOutTheOldestValues) {
  using Text = std::shared_ptr<const std::string>;
  auto weigh = +[](const Text& t) { return t->size(); };
  auto [tx, slow] = make_broadcast<Text>(512, 1000, weigh);
  auto text = [](char c, std::size_t n) { return std::make_shared<const std::string>(n, c); };
  std::weak_ptr<const std::string> first;
  {
    auto a = text('a', 400);
    first = a;
    tx.send(std::move(a));
  }
  tx.send(text('b', 400));
  tx.send(text('c', 400));  // 1200 > 1000: "a" goes
  EXPECT_TRUE(first.expired());
  auto lag = slow.try_recv();
  ASSERT_TRUE(lag.is_lagged());
  EXPECT_EQ(lag.missed(), 1u);
  EXPECT_EQ(*slow.try_recv().get(), std::string(400, 'b'));
  EXPECT_EQ(*slow.try_recv().get(), std::string(400, 'c'));
  tx.send(text('d', 5000));  // beyond the limit alone: held alone
  tx.send(text('e', 10));    // pushes "d" out
  auto lag_d = slow.try_recv();
  ASSERT_TRUE(lag_d.is_lagged());
  EXPECT_EQ(lag_d.missed(), 1u);
  EXPECT_EQ(*slow.try_recv().get(), std::string(10, 'e'));
  tx.send(text('f', 5000));
  EXPECT_EQ(slow.try_recv().get()->size(), 5000u);
}

// A sender that asks for room never laps a holding receiver; a lossy one
// beside it gives no room, and a holding one that goes gives its room back.
TEST(BroadcastChannel, SendersThatAskForRoomWaitForAHoldingReceiver) {
  auto tx = atb::net::make_broadcast_sender<int>(3);
  auto held = tx.subscribe_holding();
  auto lossy = tx.subscribe();
  int sent = 0;
  while (tx.has_room()) tx.send(sent++);
  EXPECT_EQ(sent, 3);
  int woken = 0;
  auto ticket = tx.on_room([&] { ++woken; });
  EXPECT_NE(ticket, 0u);
  EXPECT_EQ(lossy.try_recv().get(), 0);
  EXPECT_EQ(woken, 0);
  EXPECT_EQ(held.try_recv().get(), 0);
  EXPECT_EQ(woken, 1);
  EXPECT_FALSE(tx.cancel_room(ticket));  // it ran
  tx.send(sent++);
  EXPECT_FALSE(tx.has_room());

  // A cancelled waiter never runs; with room a waiter runs at once.
  auto dropped = tx.on_room([&] { woken += 100; });
  EXPECT_TRUE(tx.cancel_room(dropped));
  EXPECT_EQ(drain_values(held), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(tx.on_room([&] { ++woken; }), 0u);
  EXPECT_EQ(woken, 2);

  while (tx.has_room()) tx.send(sent++);
  tx.on_room([&] { ++woken; });
  { auto gone = std::move(held); }
  EXPECT_EQ(woken, 3);
  EXPECT_TRUE(tx.has_room());
  // The lossy receiver lapped all along.
  auto first = lossy.try_recv();
  ASSERT_TRUE(first.is_lagged());
  EXPECT_EQ(drain_values(lossy), (std::vector<int>{4, 5, 6}));
}

TEST(BroadcastChannel, WithoutReceiversValuesAreDroppedSilently) {
  auto tx = atb::net::make_broadcast_sender<int>(2);
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_EQ(tx.send(1), 0u);
  auto rx = tx.subscribe();
  EXPECT_TRUE(rx.try_recv().is_empty());
  tx.send(2);
  EXPECT_EQ(rx.try_recv().get(), 2);
}

TEST(BroadcastChannel, ClosesOnlyWhenEverySenderIsGoneAndHeldValuesAreTaken) {
  auto [tx, rx] = make_broadcast<int>(4);
  {
    auto copy = tx;
    tx = atb::net::make_broadcast_sender<int>(1);  // the original sender of this channel goes
    copy.send(7);
    EXPECT_FALSE(rx.try_recv().is_closed());  // 7 is there
    copy.send(8);
  }
  EXPECT_EQ(rx.try_recv().get(), 8);
  EXPECT_TRUE(rx.try_recv().is_closed());
  EXPECT_TRUE(rx.recv().is_closed());
}

TEST(BroadcastChannel, ThreadedReceiverAccountsForEveryValueInOrder) {
  auto [tx, rx] = make_broadcast<int>(16);
  constexpr int kCount = 20000;
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < kCount; ++i) tx.send(i);
  });
  std::uint64_t seen = 0, missed = 0;
  int last = -1;
  bool ordered = true;
  for (;;) {
    auto r = rx.recv();
    if (r.is_closed()) break;
    if (r.is_lagged()) {
      missed += r.missed();
      continue;
    }
    if (r.get() <= last) ordered = false;
    last = r.get();
    ++seen;
  }
  producer.join();
  EXPECT_TRUE(ordered);
  EXPECT_EQ(seen + missed, static_cast<std::uint64_t>(kCount));
  EXPECT_EQ(last, kCount - 1);
}

TEST(BroadcastChannel, CoroutineReceivesWaitsAndSeesClose) {
  asio::io_context ioc;
  auto [tx, rx] = make_broadcast<std::string>(4);
  auto tx_holder = std::make_shared<atb::net::BroadcastSender<std::string>>(std::move(tx));
  std::thread producer([tx_holder]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    tx_holder->send("a");
    tx_holder->send("b");
    tx_holder.reset();
  });
  tx_holder.reset();
  auto got = atb_test::run_coroutine(ioc, [&rx]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (;;) {
      auto r = co_await atb::net::async_recv(rx, asio::use_awaitable);
      if (r.is_closed()) break;
      if (r.has_value()) out.push_back(r.get());
    }
    co_return out;
  }());
  producer.join();
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
}

TEST(BroadcastChannel, CancelledCoroutineWaitCompletesEmpty) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context ioc;
  auto [tx, rx] = make_broadcast<int>(4);
  auto timed_out = atb_test::run_coroutine(ioc, [&rx]() -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
    auto r =
        co_await (atb::net::async_recv(rx, asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
    co_return r.index() == 1;
  }());
  EXPECT_TRUE(timed_out);
  // The cancelled wait left nothing behind: later values still arrive.
  tx.send(5);
  EXPECT_EQ(rx.try_recv().get(), 5);
}

}  // namespace
