#pragma once
// The broker's main loop: one turn takes one ready source of nine, starting
// at a random one, and awaits its handler before the next turn.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "broker/loop_state/loop_state.hpp"

namespace atb::runtime {

enum class LoopSource : unsigned {
  Interrupt = 0,
  LeaseTick = 1,
  Terminate = 2,
  ApiRequest = 3,
  Stdin = 4,
  ServiceEvent = 5,
  WorkerFrame = 6,
  MaintenanceTick = 7,
  FinishedCall = 8,
};
inline constexpr unsigned kLoopSourceCount = 9;

struct TakenSource {
  LoopSource source;
  // The value of a channel source; empty when the channel has closed.
  std::variant<std::monostate, ListenApiRequest, std::string, service::WorkspaceEvent, worker::WorkerFrame,
               FinishedCall>
      value;
  bool closed = false;
};

// One poll of the enabled sources in the order start, start+1, ... (mod 9).
std::optional<TakenSource> poll_broker_select(BrokerLoopState& state, unsigned start,
                                              SteadyClock::time_point now);
// Carries out a taken source.
boost::asio::awaitable<void> run_taken_source(BrokerLoopState& state, TakenSource taken);
// Turns until `shutdown_requested` is seen at the top of a turn.
boost::asio::awaitable<void> run_broker_loop(BrokerLoopState& state);
// The offline notices of the shutdown, all of them together, take at most this.
inline constexpr std::chrono::seconds kOfflineNoticeLimit{5};
// The ten steps after the loop; the state is spent afterwards. The request
// channel is closed first; a Ctrl-C or SIGTERM during the offline notices
// skips the rest of them.
boost::asio::awaitable<void> shutdown_broker(BrokerLoopState& state);

}  // namespace atb::runtime
