#pragma once
// What the main loop would do between turns for spawns prepared beside it:
// for harnesses that call handlers without running the loop. Takes the
// finished calls back and runs them until no spawn and no DM lookup is in
// flight (60 s at most).
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include "broker/loop_state/loop_state.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb_test {

inline boost::asio::awaitable<void> finish_beside_calls(atb::runtime::BrokerLoopState& state) {
  auto ex = co_await boost::asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((!state.workers.starting.empty() || state.deferred_dm) && std::chrono::steady_clock::now() < deadline) {
    auto taken = state.finished_calls.receiver.try_recv();
    if (taken.value) {
      auto finishing = (*taken.value)(state);
      co_await std::move(finishing);
      continue;
    }
    boost::asio::steady_timer pause(ex, std::chrono::milliseconds(10));
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace atb_test
