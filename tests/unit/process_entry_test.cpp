#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "broker/app/main_entry.hpp"
#include "broker/app/runtime.hpp"
#include "fakes/fake_vossmere.hpp"
#include "net/http_client_asio.hpp"
#include "net/strand.hpp"

namespace atb::app {
namespace {

TEST(ProcessEntry, RuntimeThatCannotBeBuiltEndsWith101) {
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  int status = run_process({"agent-trellan-broker", "--version"}, [] {
    return Result<std::unique_ptr<Runtime>>(Error("Resource temporarily unavailable"));
  });
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 101);
  EXPECT_EQ(out, "");  // nothing else runs, not even the parser
  EXPECT_NE(err.find("Failed building the Runtime"), std::string::npos) << err;
  EXPECT_NE(err.find("Resource temporarily unavailable"), std::string::npos) << err;
}

TEST(ProcessEntry, RuntimeRunsWorkOnItsPoolAndShutsDown) {
  auto built = Runtime::build(2);
  ASSERT_TRUE(built.ok());
  Runtime& runtime = **built;
  EXPECT_EQ(runtime.thread_count(), 2u);
  std::mutex mutex;
  std::condition_variable cv;
  std::thread::id ran_on;
  bool done = false;
  boost::asio::post(runtime.context(), [&] {
    std::lock_guard<std::mutex> lock(mutex);
    ran_on = std::this_thread::get_id();
    done = true;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return done; }));
  }
  EXPECT_NE(ran_on, std::this_thread::get_id());
  runtime.shutdown();
  EXPECT_EQ(runtime.thread_count(), 0u);
}

// A task still waiting on the service when the process ends: its transfer
// must be over before the scheduler it completes into is destroyed (the
// client's thread posted into it while it was torn down).
TEST(ProcessEntry, ShutdownEndsHttpTransfersStillInFlight) {
  atb_test::FakeVossmere fake;
  fake.script("GET", "/v1/slow", {atb_test::FakeResponse::ok_data("1").after(std::chrono::seconds(10))});
  auto built = Runtime::build(2);
  ASSERT_TRUE(built.ok());
  auto client = net::HttpClient::create();
  net::HttpRequest request;
  request.url = fake.base_url() + "/v1/slow";
  auto waiting = [](std::shared_ptr<net::HttpClient> c, net::HttpRequest r) -> boost::asio::awaitable<void> {
    (void)co_await net::async_send(std::move(c), std::move(r), boost::asio::use_awaitable);
  };
  boost::asio::co_spawn(net::own_strand((*built)->context()), waiting(client, request), boost::asio::detached);
  ASSERT_TRUE(fake.wait_for_requests(1));
  (*built)->shutdown();
  EXPECT_EQ(client->pending(), 0u);
  built = Error("gone");  // the scheduler goes with nothing left to post into it
  EXPECT_EQ(client->pending(), 0u);
}

}  // namespace
}  // namespace atb::app
