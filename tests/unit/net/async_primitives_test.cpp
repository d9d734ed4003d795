// Channel, one-shot, notification and interval: the guarantees the broker's
// loop and bridge stand on (nothing lost, closes seen both ways, waits that
// wake, missed ticks skipped).

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <thread>
#include <vector>

#include "net/channel.hpp"
#include "net/interval.hpp"
#include "net/notify.hpp"
#include "net/oneshot.hpp"
#include "unit/net/net_test_support.hpp"

namespace asio = boost::asio;
using atb::net::TrySend;

// With capacity 2 the refused 3 never enters the queue. Taking 1 makes room for 4, so the receiver
// sees 1, 2, 4.
TEST(Channel, TrySendReportsFullAndClosedAndKeepsOrder) {
  auto ch = atb::net::make_channel<int>(2);
  EXPECT_EQ(ch.sender.try_send(1), TrySend::sent);
  EXPECT_EQ(ch.sender.try_send(2), TrySend::sent);
  EXPECT_EQ(ch.sender.try_send(3), TrySend::full);
  EXPECT_EQ(*ch.receiver.try_recv().value, 1);
  EXPECT_EQ(ch.sender.try_send(4), TrySend::sent);
  EXPECT_EQ(*ch.receiver.try_recv().value, 2);
  EXPECT_EQ(*ch.receiver.try_recv().value, 4);
  // No value and not closed are separate answers: the queue is empty now, but more may come.
  auto empty = ch.receiver.try_recv();
  EXPECT_FALSE(empty.value);
  EXPECT_FALSE(empty.closed);
  ch.receiver.close();
  EXPECT_TRUE(ch.sender.is_closed());
  EXPECT_EQ(ch.sender.try_send(5), TrySend::closed);
}

TEST(Channel, ReceiverSeesCloseOnlyAfterLastSenderAndDrain) {
  auto ch = atb::net::make_channel<int>(4);
  // A copy counts as a sender of its own, so moving the first one away does not close the channel.
  auto second = ch.sender;
  ASSERT_EQ(ch.sender.try_send(7), TrySend::sent);
  { auto gone = std::move(ch.sender); }
  EXPECT_EQ(*ch.receiver.try_recv().value, 7);
  auto open = ch.receiver.try_recv();  // empty, but a sender is left
  EXPECT_FALSE(open.value);
  EXPECT_FALSE(open.closed);
  ASSERT_EQ(second.try_send(8), TrySend::sent);
  // Assigning an empty sender releases the last real one while 8 is still queued.
  second = atb::net::Sender<int>();
  EXPECT_TRUE(ch.receiver.ready());
  EXPECT_EQ(*ch.receiver.try_recv().value, 8);  // queued values come before the close
  EXPECT_TRUE(ch.receiver.try_recv().closed);
}

// Both coroutines run on one io_context driven by one thread, so the two vectors need no lock.
TEST(Channel, SendWaitsWhileFullAndResumesWhenRoomAppears) {
  asio::io_context ioc;
  auto ch = atb::net::make_channel<int>(1);
  std::vector<int> sent_order;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 5; ++i) {
          bool ok = co_await ch.sender.send(i);
          EXPECT_TRUE(ok);
          sent_order.push_back(i);
        }
      },
      asio::detached);
  std::vector<int> got;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        while (got.size() < 5) {
          auto v = co_await ch.receiver.recv();
          EXPECT_TRUE(v);
          got.push_back(*v);
          EXPECT_LE(sent_order.size(), got.size() + 1);  // at most one ahead: capacity 1
        }
      },
      asio::detached);
  ioc.run();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Channel, WaitingSenderLearnsReceiverIsGone) {
  asio::io_context ioc;
  auto ch = atb::net::make_channel<int>(1);
  ASSERT_EQ(ch.sender.try_send(1), TrySend::sent);
  std::optional<bool> outcome;
  asio::co_spawn(
      ioc, [&]() -> asio::awaitable<void> { outcome = co_await ch.sender.send(2); }, asio::detached);
  // Runs the sender until it can go no further. That the outcome is still unset proves it is
  // waiting on the full channel rather than failing at once.
  ioc.poll();
  EXPECT_FALSE(outcome);
  // The close must wake the waiting sender, which then reports false; otherwise its coroutine
  // would never finish.
  ch.receiver.close();
  ioc.run();
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(*outcome);
}

TEST(Channel, ManyThreadsLoseNothingThroughOnReadyWakeUps) {
  // A capacity of 8 against 20000 values keeps the producers running into a full channel.
  constexpr int kThreads = 4, kEach = 5000;
  asio::io_context ioc;
  auto ch = atb::net::make_channel<int>(8);
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    // Each producer owns a copy of the sender, and each value is unique: thread 2 at step 7 sends
    // 2 * 5000 + 7 = 10007. The count in "seen" therefore shows loss and duplicates alike.
    producers.emplace_back([tx = ch.sender, t]() mutable {
      for (int i = 0; i < kEach; ++i)
        while (tx.try_send(t * kEach + i) == TrySend::full) std::this_thread::yield();
    });
  }
  // The original sender has to go, or the channel would stay open after the producers end and the
  // loop below would not see the close.
  ch.sender = atb::net::Sender<int>();
  std::vector<int> seen(kThreads * kEach, 0);
  auto rx = std::move(ch.receiver);
  std::atomic<bool> done{false};
  atb::net::Notify wake;
  while (!done) {
    auto taken = rx.try_recv();
    if (taken.value) {
      ++seen[*taken.value];
      continue;
    }
    if (taken.closed) break;
    // The callback holds a reference to this local flag, so the loop must not leave this scope
    // before it has run. A value or close that arrives between the failed try_recv and on_ready
    // must still fire it, or the test hangs.
    std::atomic<bool> fired{false};
    rx.on_ready([&] { fired = true; });
    while (!fired) std::this_thread::yield();
  }
  for (auto& p : producers) p.join();
  for (int c : seen) ASSERT_EQ(c, 1);
}

TEST(Channel, ANotifierThatHasNotRunStaysArmedAndRunsOncePerItem) {
  auto ch = atb::net::make_channel<int>(4);
  int first = 0, second = 0;
  const atb::net::detail::Fire one = [&] { ++first; };
  const atb::net::detail::Fire other = [&] { ++second; };
  ch.receiver.on_ready_unless_armed(one);
  ch.receiver.on_ready_unless_armed(other);  // the first is still armed: kept
  ASSERT_EQ(ch.sender.try_send(1), TrySend::sent);
  // The send runs the armed notifier and uses it up; the second one was not kept.
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  // Value 1 is still queued, so the callback runs within the call and is not left armed.
  ch.receiver.on_ready_unless_armed(other);  // ready: runs at once
  EXPECT_EQ(second, 1);
  (void)ch.receiver.try_recv();
  ch.receiver.on_ready_unless_armed(one);  // it ran: armed again
  ASSERT_EQ(ch.sender.try_send(2), TrySend::sent);
  EXPECT_EQ(first, 2);
}

TEST(Channel, CancelledSendWithdrawsWithoutQueueing) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context ioc;
  auto ch = atb::net::make_channel<int>(1);
  ASSERT_EQ(ch.sender.try_send(1), TrySend::sent);
  bool timed_out = false;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
        auto send = ch.sender.send(2);
        auto wait = t.async_wait(asio::use_awaitable);
        // The operator cancels whichever side loses. Nothing takes a value meanwhile, so the timer
        // wins after 20 ms and the send is cancelled while it waits.
        auto r = co_await (std::move(send) || std::move(wait));
        timed_out = r.index() == 1;
      },
      asio::detached);
  ioc.run();
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(*ch.receiver.try_recv().value, 1);
  // Taking 1 made room, yet 2 does not appear: the cancelled send left no value behind to slip in
  // later.
  EXPECT_FALSE(ch.receiver.try_recv().value);
}

TEST(OneShot, DeliversOnceAndReportsDroppedEnds) {
  asio::io_context ioc;
  auto a = atb::net::make_oneshot<std::string>();
  // The value crosses from another thread to a coroutine waiting on the io_context.
  std::thread t([tx = std::move(a.sender)]() mutable { EXPECT_TRUE(tx.send("reply")); });
  auto v = atb_test::run_coroutine(ioc, a.receiver.wait());
  t.join();
  EXPECT_EQ(v, std::optional<std::string>("reply"));

  // A sender dropped without sending ends the wait with no value instead of leaving it hanging.
  auto b = atb::net::make_oneshot<int>();
  { auto gone = std::move(b.sender); }
  EXPECT_EQ(atb_test::run_coroutine(ioc, b.receiver.wait()), std::nullopt);

  // In the other direction, send reports false because nobody is left to take the value.
  auto c = atb::net::make_oneshot<int>();
  { auto gone = std::move(c.receiver); }
  EXPECT_TRUE(c.sender.is_closed());
  EXPECT_FALSE(c.sender.send(1));
}

TEST(Notify, EarlyNotificationIsKeptAndWakesOneWaiterAtATime) {
  asio::io_context ioc;
  atb::net::Notify n;
  // Nobody waits yet, so the notification is stored. A second one does not add to it: of the two
  // waiters below, one passes and the other needs the later notify_one.
  n.notify_one();
  n.notify_one();  // one permit only
  int woken = 0;
  // The coroutines reach their captures through this closure, so it has to outlive them; a
  // temporary lambda called on the spot would not.
  auto waiter = [&]() -> asio::awaitable<void> {
    co_await n.notified();
    ++woken;
  };
  asio::co_spawn(ioc, waiter(), asio::detached);
  asio::co_spawn(ioc, waiter(), asio::detached);
  ioc.poll();
  EXPECT_EQ(woken, 1);
  n.notify_one();
  ioc.run();
  EXPECT_EQ(woken, 2);
}

TEST(Notify, CancelledWaitLeavesTheNotificationForTheNextWaiter) {
  using namespace asio::experimental::awaitable_operators;
  using namespace std::chrono_literals;
  asio::io_context ioc;
  atb::net::Notify n;
  bool second = false;
  auto run = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(ioc, 1ms);
    // This wait never gets a notification, as the only notify_one comes after the race. If the
    // cancelled waiter stayed registered, it would swallow that notification and the second wait
    // would never end.
    auto waiting = n.notified();
    auto timing = timer.async_wait(asio::use_awaitable);
    auto race = std::move(waiting) || std::move(timing);
    co_await std::move(race);  // the timer wins; the wait is cancelled
    n.notify_one();
    auto again = n.notified();
    co_await std::move(again);
    second = true;
  };
  asio::co_spawn(ioc, run(), asio::detached);
  ioc.run();
  EXPECT_TRUE(second);
}

// Times are passed in by hand, so nothing sleeps and each edge can be hit exactly: 499 ms is too
// early, 500 ms is due.
TEST(IntervalSchedule, FirstTickAtOnceAndMissedTicksSkippedOnTheGrid) {
  using namespace std::chrono_literals;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  atb::net::IntervalSchedule s(500ms, t0);
  EXPECT_TRUE(s.poll(t0));
  EXPECT_FALSE(s.poll(t0 + 499ms));
  EXPECT_TRUE(s.poll(t0 + 500ms));
  EXPECT_EQ(s.next_due(), t0 + 1000ms);
  // The points at 1000, 1500, 2000 and 2500 ms have passed. The next due time is 3000 ms, the
  // first grid point after 2700, and not 2700 + 500 = 3200.
  EXPECT_TRUE(s.poll(t0 + 2700ms));  // four points missed: one tick, not four
  EXPECT_FALSE(s.poll(t0 + 2800ms));
  EXPECT_EQ(s.next_due(), t0 + 3000ms);
}

TEST(Interval, AwaitedTicksFollowTheSchedule) {
  using namespace std::chrono_literals;
  asio::io_context ioc;
  atb::net::Interval iv(ioc.get_executor(), 10ms);
  auto start = std::chrono::steady_clock::now();
  atb_test::run_coroutine(ioc, [&]() -> asio::awaitable<int> {
    co_await iv.tick();  // at once
    co_await iv.tick();
    co_await iv.tick();
    co_return 0;
  }());
  // The first tick comes at once, so three ticks span two periods: 2 * 10 ms. No upper bound is
  // checked, since a busy machine may deliver ticks late.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}
