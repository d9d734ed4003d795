#pragma once
// Waiting for what a whole process must bring about: the condition is polled
// every 20 ms until it holds or a generous limit passes.

#include <chrono>
#include <functional>
#include <thread>

namespace atb_test {

// Polls `pred` every 20 ms until it holds or `limit` passes.
inline bool holds_within(const std::function<bool()>& pred,
                         std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

}  // namespace atb_test
