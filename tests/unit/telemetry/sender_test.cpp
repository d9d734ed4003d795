/*
 * Runs capture senders against a fake HTTP server and checks what arrives at "/capture/": the
 * order of the bodies, delivery after the handle is released, and a bad URL in one sender leaving
 * another working. The fixture owns the server and an io_context; a test pushes bodies through a
 * handle, blocks in wait_for_requests until enough have arrived, then compares what the server
 * recorded. The last test builds its own context, because it has to destroy it while a request is
 * unanswered.
 */
#include "broker/telemetry/sender.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <thread>

#include "broker/telemetry/settings.hpp"
#include "fakes/fake_vossmere.hpp"

namespace atb::telemetry {
namespace {

using atb_test::FakeResponse;
using atb_test::FakeVossmere;
using namespace std::chrono_literals;

// A context run by two threads for the life of the test.
class SenderTest : public ::testing::Test {
 protected:
  // The guard keeps run() from returning while nothing is posted yet. The threads start in the
  // body, when the members they use are built.
  SenderTest() : guard_(context_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { context_.run(); });
  }
  ~SenderTest() override {
    guard_.reset();
    // stop() makes run() return even with work outstanding, so the joins do not wait for it. The
    // joins must come before the members go: destroying a joinable std::thread terminates the
    // process.
    context_.stop();
    for (auto& t : threads_) t.join();
  }
  std::vector<std::string> bodies() {
    std::vector<std::string> out;
    for (const auto& r : fake_.requests_to("POST", "/capture/")) out.push_back(r.body);
    return out;
  }

  FakeVossmere fake_;
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

TEST_F(SenderTest, PostsEveryBodyInQueueOrderOneAtATime) {
  // The 500 must neither halt the queue nor cause a second post of body 0, since the expected list
  // holds each body once.
  fake_.script("POST", "/capture/", {FakeResponse::json(500, "{}"), FakeResponse::json(200, "{}")});
  auto sender = CaptureSender::start(context_, capture_url(fake_.base_url()));
  ASSERT_TRUE(sender);
  std::vector<std::string> expected;
  for (int i = 0; i < 60; ++i) {
    expected.push_back("{\"n\":" + std::to_string(i) + "}");
    sender->push(expected.back());
  }
  ASSERT_TRUE(fake_.wait_for_requests(60, 20s));
  EXPECT_EQ(bodies(), expected);
  for (const auto& r : fake_.requests_to("POST", "/capture/")) {
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
}

TEST_F(SenderTest, ProducersOnManyThreadsKeepTheirOwnOrder) {
  // The extra slash must still lead to "/capture/", the only path bodies() reads.
  auto sender = CaptureSender::start(context_, capture_url(fake_.base_url() + "/"));
  ASSERT_TRUE(sender);
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) sender->push(std::to_string(t) + ":" + std::to_string(i));
    });
  }
  for (auto& p : producers) p.join();
  ASSERT_TRUE(fake_.wait_for_requests(100, 20s));
  std::map<int, int> next;
  for (const auto& b : bodies()) {
    int t = std::stoi(b.substr(0, b.find(':')));
    int i = std::stoi(b.substr(b.find(':') + 1));
    // A missing key starts at 0, so each producer's numbers must run 0, 1, 2 and so on, however
    // the producers interleave.
    EXPECT_EQ(i, next[t]++) << b;
  }
  EXPECT_EQ(bodies().size(), 100u);
}

TEST_F(SenderTest, QueuedBodiesAreSentAfterTheLastHandleGoes) {
  auto sender = CaptureSender::start(context_, capture_url(fake_.base_url()));
  ASSERT_TRUE(sender);
  for (int i = 0; i < 3; ++i) sender->push("b" + std::to_string(i));
  sender.reset();
  ASSERT_TRUE(fake_.wait_for_requests(3, 20s));
  EXPECT_EQ(bodies(), (std::vector<std::string>{"b0", "b1", "b2"}));
}

TEST_F(SenderTest, AnUnusableUrlFailsEachRequestWithoutStoppingTheSender) {
  auto bad = CaptureSender::start(context_, "not a url/capture/");
  ASSERT_TRUE(bad);
  bad->push("x");
  auto good = CaptureSender::start(context_, capture_url(fake_.base_url()));
  good->push("y");
  ASSERT_TRUE(fake_.wait_for_requests(1, 20s));
  EXPECT_EQ(bodies(), std::vector<std::string>{"y"});
}

TEST(SenderLifetime, ContextDestroyedWithARequestInFlight) {
  FakeVossmere fake;
  // The delayed answer keeps "slow" in flight while the context is stopped, with "never" still
  // queued behind it.
  fake.route("POST", "/capture/", [](const auto&) { return FakeResponse::json(200, "{}").after(3s); });
  std::shared_ptr<CaptureSender> sender;
  {
    boost::asio::io_context context;
    std::thread runner;
    {
      auto guard = boost::asio::make_work_guard(context);
      runner = std::thread([&] { context.run(); });
      sender = CaptureSender::start(context, capture_url(fake.base_url()));
      sender->push("slow");
      sender->push("never");
      ASSERT_TRUE(fake.wait_for_requests(1, 20s));
    }
    context.stop();
    runner.join();
  }
  // The context is gone: the handle only drops what it is given.
  sender->push("dropped");
  sender.reset();
  EXPECT_EQ(fake.requests_to("POST", "/capture/").size(), 1u);
}

}  // namespace
}  // namespace atb::telemetry
