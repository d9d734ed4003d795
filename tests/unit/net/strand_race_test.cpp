// The broker's loop waits for "a wake-up or the next tick" on an io_context
// run by several threads. On a strand of its own the race of the two never
// runs both completions at once, however often they meet.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "net/notify.hpp"
#include "net/strand.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

struct ThreadPool {
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
  std::vector<std::thread> threads;
  explicit ThreadPool(int n) {
    for (int i = 0; i < n; ++i) threads.emplace_back([this] { context.run(); });
  }
  ~ThreadPool() {
    guard.reset();
    context.stop();
    for (auto& t : threads) t.join();
  }
};

// Rounds of `wake.notified() || timer`, the timer due about when another
// thread rings the wake-up; answers how many rounds the wake-up won.
asio::awaitable<int> race_rounds(atb::net::Notify wake, int rounds) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  int woken = 0;
  for (int i = 0; i < rounds; ++i) {
    timer.expires_after(std::chrono::microseconds(i % 20));
    auto notified = wake.notified();
    auto due = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto race = std::move(notified) || std::move(due);
    auto won = co_await std::move(race);
    if (won.index() == 0) ++woken;
  }
  co_return woken;
}

TEST(OwnStrand, AWakeUpRacingATimerOnAThreadPoolCompletesEveryRound) {
  ThreadPool pool(4);
  atb::net::Notify wake;
  std::atomic<bool> stop{false};
  std::thread ringer([&] {
    while (!stop.load()) {
      wake.notify_one();
      std::this_thread::yield();
    }
  });
  constexpr int kRounds = 60000;
  auto done = asio::co_spawn(atb::net::own_strand(pool.context), race_rounds(wake, kRounds), asio::use_future);
  int woken = done.get();
  stop = true;
  ringer.join();
  EXPECT_GT(woken, 0);
  EXPECT_LE(woken, kRounds);
}

TEST(OwnStrand, GivesAFreshStrandOfTheContextNotOneInsideTheCaller) {
  asio::io_context context;
  auto first = atb::net::own_strand(context);
  auto second = atb::net::own_strand(first);
  using Strand = asio::strand<asio::io_context::executor_type>;
  ASSERT_NE(first.target<Strand>(), nullptr);
  ASSERT_NE(second.target<Strand>(), nullptr) << "a strand of the context, not a strand of a strand";
  EXPECT_NE(first, second);
  EXPECT_EQ(second.target<Strand>()->get_inner_executor(), context.get_executor());
}

}  // namespace
