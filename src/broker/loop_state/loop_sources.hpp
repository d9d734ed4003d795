#pragma once
// The wake-up side of the main loop's sources that are not channels: Ctrl-C
// and the termination signal are counted here by their signal handlers, and
// every source rings the one `wake` the loop sleeps on.

#include <atomic>
#include <memory>

#include "net/interval.hpp"
#include "net/notify.hpp"

namespace atb::runtime {

struct LoopSignals {
  struct Counts {
    std::atomic<unsigned> interrupt{0};
    std::atomic<unsigned> terminate{0};
  };
  std::shared_ptr<Counts> counts = std::make_shared<Counts>();
  net::Notify wake;
  // Keeps the signal registrations alive (an Asio signal_set behind it).
  std::shared_ptr<void> watchers;

  // Takes one pending signal of that kind.
  static bool take(std::atomic<unsigned>& count) {
    unsigned n = count.load();
    while (n > 0)
      if (count.compare_exchange_weak(n, n - 1)) return true;
    return false;
  }
};

}  // namespace atb::runtime
