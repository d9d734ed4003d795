#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "broker/app/main_entry.hpp"
#include "broker/app/runtime.hpp"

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

}  // namespace
}  // namespace atb::app
