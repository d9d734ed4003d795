// The replay buffer's numbering, capacity and catch-up windows.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "broker/listen_api/replay_buffer.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace atb::listen_api;
namespace asio = boost::asio;

// Drives one coroutine to its end on a context of its own, so a test can call the buffer's
// asynchronous operations like plain functions. run() returns once the coroutine has finished, so
// get() finds a ready future, and it rethrows whatever the coroutine threw.
template <class T>
T run_one(asio::awaitable<T> op) {
  asio::io_context ioc;
  auto fut = asio::co_spawn(ioc, std::move(op), asio::use_future);
  ioc.run();
  return fut.get();
}

// std::get throws std::bad_variant_access if the buffer refused the event, so a test stops there
// instead of checking an entry that was not stored. The const reference also binds to a temporary
// buffer.
ReplayEntry push(const ReplayBuffer& b, nlohmann::json e) {
  auto r = run_one(b.push(std::move(e)));
  return std::get<ReplayEntry>(r);
}

TEST(ReplayBuffer, NumbersFromOneAndReplacesOwnSeq) {
  ReplayBuffer b(1000);
  EXPECT_EQ(b.latest_seq(), 0u);
  // The sender's seq of 99 is overwritten with 1. The expected text has its keys in sorted order
  // because nlohmann::json objects keep them that way.
  auto first = push(b, nlohmann::json{{"kind", "a"}, {"seq", 99}, {"source", "x"}, {"name", "n"}});
  EXPECT_EQ(first.seq, 1u);
  EXPECT_EQ(*first.text, R"({"kind":"a","name":"n","seq":1,"source":"x"})");
  EXPECT_EQ(push(b, nlohmann::json{{"kind", "b"}}).seq, 2u);
  EXPECT_EQ(b.latest_seq(), 2u);
  auto refused = run_one(b.push(nlohmann::json::array()));
  ASSERT_TRUE(std::holds_alternative<std::string>(refused));
  EXPECT_EQ(std::get<std::string>(refused), "broadcast event must be a JSON object");
}

TEST(ReplayBuffer, ThousandAndFirstPushDropsTheOldest) {
  ReplayBuffer b(1000);
  for (int i = 0; i < 1001; ++i) push(b, nlohmann::json{{"kind", "k"}, {"i", i}});
  auto all = run_one(b.read_since(0));
  ASSERT_EQ(all.events.size(), 1000u);
  EXPECT_EQ(all.events.front().seq, 2u);
  EXPECT_EQ(all.events.back().seq, 1001u);
  EXPECT_TRUE(all.gap);
  EXPECT_EQ(all.oldest_available, 2u);
}

// Large texts push the oldest out by bytes long before the count is reached;
// a read from before them reports the gap, and the newest stays whatever its size.
TEST(ReplayBuffer, TextBytesBoundTheBufferOldestFirst) {
  const std::string big(1000, 'x');
  // Measures one large text on a separate buffer with ample room. The bound below is then 3.5 such
  // texts: three fit, a fourth does not, and the half leaves room for the extra digit when seq
  // reaches 10.
  const std::size_t one = push(ReplayBuffer(10, 1 << 20), nlohmann::json{{"kind", "k"}, {"t", big}}).text->size();
  ReplayBuffer b(1000, 3 * one + one / 2);
  for (int i = 0; i < 10; ++i) push(b, nlohmann::json{{"kind", "k"}, {"t", big}});
  auto all = run_one(b.read_since(0));
  ASSERT_EQ(all.events.size(), 3u);
  EXPECT_EQ(all.events.front().seq, 8u);
  EXPECT_EQ(all.events.back().seq, 10u);
  EXPECT_TRUE(all.gap);
  EXPECT_EQ(all.oldest_available, 8u);
  // Small ones fit beside what the bound leaves room for.
  push(b, nlohmann::json{{"kind", "small"}});
  EXPECT_EQ(run_one(b.read_since(0)).events.size(), 4u);
  // One text larger than the whole bound is still kept, alone.
  push(b, nlohmann::json{{"kind", "k"}, {"t", std::string(10 * one, 'y')}});
  // Number 12 is about ten times one, above the bound of 3.5, so it pushes out 8 to 11 and stays
  // by itself.
  auto last = run_one(b.read_since(0));
  ASSERT_EQ(last.events.size(), 1u);
  EXPECT_EQ(last.events.front().seq, 12u);
  EXPECT_EQ(last.oldest_available, 12u);
}

TEST(ReplayBuffer, CatchUpWindows) {
  struct Case {
    int pushes;
    std::uint64_t since;
    std::uint64_t first, last;  // 0, 0: none
    bool gap;
    std::uint64_t oldest;
  };
  // A gap is reported when since lies below the oldest number held, even if nothing was lost: 5
  // pushes read since 0 give a gap with oldest 1. Otherwise oldest_available repeats since, as
  // with 5 pushes since 3. With 2000 pushes into 1000 places, 1001 is the oldest held, so since
  // 1000 is a gap and since 1001 is not.
  const std::vector<Case> cases = {
      {0, 0, 0, 0, false, 0},
      {0, 7, 0, 0, false, 7},
      {5, 0, 1, 5, true, 1},
      {5, 3, 4, 5, false, 3},
      {5, 9, 0, 0, false, 9},
      {5, 5, 0, 0, false, 5},
      {2000, 999, 1001, 2000, true, 1001},
      {2000, 1000, 1001, 2000, true, 1001},
      {2000, 1001, 1002, 2000, false, 1001},
      {2000, 1999, 2000, 2000, false, 1999},
      {2000, 500, 1001, 2000, true, 1001},
  };
  for (const auto& c : cases) {
    ReplayBuffer b(1000);
    for (int i = 0; i < c.pushes; ++i) push(b, nlohmann::json{{"kind", "k"}});
    auto w = run_one(b.read_since(c.since));
    SCOPED_TRACE(std::to_string(c.pushes) + " since " + std::to_string(c.since));
    EXPECT_EQ(w.gap, c.gap);
    EXPECT_EQ(w.oldest_available, c.oldest);
    if (c.first == 0) {
      EXPECT_TRUE(w.events.empty());
    } else {
      ASSERT_FALSE(w.events.empty());
      EXPECT_EQ(w.events.front().seq, c.first);
      EXPECT_EQ(w.events.back().seq, c.last);
      EXPECT_EQ(w.events.size(), c.last - c.first + 1);
    }
  }
}

TEST(ReplayBuffer, ReadsShareTheStoredText) {
  ReplayBuffer b(10);
  auto pushed = push(b, nlohmann::json{{"kind", "k"}});
  auto w = run_one(b.read_since(0));
  ASSERT_EQ(w.events.size(), 1u);
  EXPECT_EQ(w.events[0].text.get(), pushed.text.get());
  // A copy shares its numbering with the original: the push through copy takes number 2, and b
  // sees it.
  ReplayBuffer copy = b;
  push(copy, nlohmann::json{{"kind", "k"}});
  EXPECT_EQ(b.latest_seq(), 2u);
}

}  // namespace
