// Brokers left running: their loop's wake-ups (requests from outside) keep
// meeting its interval timer on a pool of threads, and none of them may die.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "e2e/broker/running_broker.hpp"

namespace atb_test {
namespace {

TEST(BrokerIdleSoak, PersistentBrokersSurviveWakeUpsMeetingTheirTicks) {
  constexpr int kBrokers = 4;
  // Bounded in count and in time; either bound ends a poller.
  constexpr int kRequestsEach = 3000;
  constexpr auto kDuration = std::chrono::seconds(6);

  std::vector<std::unique_ptr<RunningBroker>> brokers;
  for (int i = 0; i < kBrokers; ++i) {
    brokers.push_back(std::make_unique<RunningBroker>(
        std::vector<std::string>{"--persist", "--name", "soak" + std::to_string(i)}));
    ASSERT_GT(brokers.back()->port, 0) << brokers.back()->failure;
  }

  std::vector<int> answered(kBrokers, 0), refused(kBrokers, 0);
  std::vector<std::thread> pollers;
  const auto until = std::chrono::steady_clock::now() + kDuration;
  for (int i = 0; i < kBrokers; ++i) {
    pollers.emplace_back([&, i] {
      auto& b = *brokers[i];
      for (int n = 0; n < kRequestsEach && std::chrono::steady_clock::now() < until; ++n) {
        auto answer = b.get_keyed("/api/status");
        if (answer.rfind("HTTP/1.1 200", 0) == 0)
          ++answered[i];
        else
          ++refused[i];
        if (!b.broker->running()) return;
      }
    });
  }
  for (auto& t : pollers) t.join();

  for (int i = 0; i < kBrokers; ++i) {
    auto& b = *brokers[i];
    ASSERT_TRUE(b.broker->running()) << "broker " << i << " died\n" << b.broker->stderr_text();
    EXPECT_GT(answered[i], 0) << "broker " << i;
    EXPECT_EQ(refused[i], 0) << "broker " << i;
    b.broker->signal(SIGTERM);
    EXPECT_EQ(b.broker->wait_exit(std::chrono::seconds(30)), 0) << "broker " << i << "\n" << b.broker->stderr_text();
  }
}

}  // namespace
}  // namespace atb_test
