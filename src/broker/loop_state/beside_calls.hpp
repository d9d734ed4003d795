#pragma once
// Calls a request makes that may take long (a service call, a Codex thread,
// an agent program's helper commands) run beside the loop, as releases and
// offline notices do: a task on a strand of its own owns what it was handed
// and touches nothing of the loop's. What must come back to the loop state
// (a worker to start, an answer built from the tables) comes back as a
// `FinishedCall` over one bounded channel, the loop's ninth source, and
// runs as one turn with the state lent, like every other handler.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

#include "net/channel.hpp"
#include "net/strand.hpp"

namespace atb::runtime {

struct BrokerLoopState;

using FinishedCall = std::function<boost::asio::awaitable<void>(BrokerLoopState&)>;
inline constexpr std::size_t kFinishedCallCapacity = 32;

struct FinishedCalls {
  net::Sender<FinishedCall> sender;
  net::Receiver<FinishedCall> receiver;
  bool enabled = true;

  FinishedCalls() {
    auto channel = net::make_channel<FinishedCall>(kFinishedCallCapacity);
    sender = std::move(channel.sender);
    receiver = std::move(channel.receiver);
  }
};

namespace beside_detail {

template <class T>
boost::asio::awaitable<void> carry(boost::asio::awaitable<T> call,
                                   std::function<boost::asio::awaitable<void>(BrokerLoopState&, T)> finish,
                                   net::Sender<FinishedCall> back) {
  auto outcome = std::make_shared<T>(co_await std::move(call));
  FinishedCall done = [outcome, finish = std::move(finish)](BrokerLoopState& state) {
    return finish(state, std::move(*outcome));
  };
  // Waits for room; once the loop state is gone the outcome is dropped
  // (its owner then starts nothing with it).
  auto sending = back.send(std::move(done));
  (void)co_await std::move(sending);
}

}  // namespace beside_detail

// Runs `call` on a strand of its own; its outcome is handed to `finish` in
// the loop, at a later turn. `finish` gets its arguments by value.
template <class T>
void run_beside_loop(const boost::asio::any_io_executor& executor, FinishedCalls& calls,
                     boost::asio::awaitable<T> call,
                     std::function<boost::asio::awaitable<void>(BrokerLoopState&, T)> finish) {
  boost::asio::co_spawn(net::own_strand(executor),
                        beside_detail::carry<T>(std::move(call), std::move(finish), calls.sender),
                        boost::asio::detached);
}

}  // namespace atb::runtime
