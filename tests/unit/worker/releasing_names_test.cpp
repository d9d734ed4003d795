// The registry's set of names still being released: a name is taken until
// its hold goes, and the shutdown's wait ends once every worker is gone,
// even while a name is still held for what follows the end.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "broker/worker/releasing_names.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using atb::worker::ReleasingNames;

TEST(ReleasingNames, NameTakenUntilItsHoldGoesAndTheWaitEndsWhenTheWorkersAreGone) {
  auto names = std::make_shared<ReleasingNames>();
  boost::asio::io_context io;
  bool ended = false;
  auto a = names->hold("a");
  {
    auto b = names->hold("b");
    EXPECT_TRUE(names->contains("a"));
    EXPECT_TRUE(names->contains("b"));
    EXPECT_FALSE(names->contains("A"));
    EXPECT_EQ(names->running(), 2u);
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          auto waiting = names->all_ended();
          co_await std::move(waiting);
          ended = true;
        },
        boost::asio::detached);
    io.poll();
    EXPECT_FALSE(ended);
  }
  // A hold dropped without its end counts as gone too.
  EXPECT_FALSE(names->contains("b"));
  io.restart();
  io.poll();
  EXPECT_FALSE(ended);

  a.worker_gone();
  io.restart();
  io.poll();
  EXPECT_TRUE(ended);
  EXPECT_EQ(names->running(), 0u);
  EXPECT_TRUE(names->contains("a"));  // still held for the answer
  ReleasingNames::Hold moved = std::move(a);
  EXPECT_TRUE(names->contains("a"));
  moved.free();
  EXPECT_FALSE(names->contains("a"));
}

}  // namespace
