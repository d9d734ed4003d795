// The process's runtime: its pool runs what its threads hand on themselves,
// and work queued behind a handler that holds its thread up still runs.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "broker/app/runtime.hpp"

namespace atb::app {
namespace {

using namespace std::chrono_literals;

// A timer's handler (run by the thread that waited on the reactor, which is
// then nobody's) starts a short timer and holds its thread up until that
// timer's handler has run: spinning, or blocked. The short timer needs
// another pool thread to take the reactor over.
TEST(Runtime, WorkBehindAHandlerThatHoldsItsThreadUpStillRuns) {
  for (const bool spins : {true, false}) {
    SCOPED_TRACE(spins ? "spinning" : "blocked");
    auto built = Runtime::build(2);
    ASSERT_TRUE(built.ok());
    Runtime& runtime = **built;
    std::mutex mu;
    std::condition_variable cv;
    bool short_ran = false;  // under mu
    std::atomic<bool> short_ran_flag{false};
    bool held_through = false;  // under mu: the holding handler saw the short timer's
    bool holder_done = false;   // under mu
    boost::asio::steady_timer first(runtime.context(), 1ms);
    boost::asio::steady_timer second(runtime.context());
    first.async_wait([&](const boost::system::error_code&) {
      second.expires_after(10ms);
      second.async_wait([&](const boost::system::error_code&) {
        std::lock_guard lock(mu);
        short_ran = true;
        short_ran_flag = true;
        cv.notify_all();
      });
      const auto limit = std::chrono::steady_clock::now() + 20s;
      bool seen = false;
      if (spins) {
        while (!(seen = short_ran_flag.load()) && std::chrono::steady_clock::now() < limit) {
        }
      } else {
        std::unique_lock lock(mu);
        seen = cv.wait_until(lock, limit, [&] { return short_ran; });
      }
      std::lock_guard lock(mu);
      held_through = seen;
      holder_done = true;
      cv.notify_all();
    });
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return holder_done; }));
      EXPECT_TRUE(held_through);
    }
    runtime.shutdown();
  }
}

}  // namespace
}  // namespace atb::app
