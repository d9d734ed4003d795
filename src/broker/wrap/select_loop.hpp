#pragma once
// The wrap session's select loop: nine sources polled from a random start on
// every turn, the first ready one handled to its end before the next turn.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "broker/service/session.hpp"
#include "broker/wrap/wrap_state.hpp"
#include "common/error.hpp"
#include "net/notify.hpp"

namespace atb::wrap {

enum class WrapBranch {
  CtrlC,
  Keystroke,
  PtyOutput,
  ServiceEvent,
  DeliveryTick,
  EchoTick,
  NudgeTick,
  ChildrenTick,
  ConsoleResize
};
inline constexpr unsigned kWrapBranchCount = 9;

// Ctrl-C, SIGTERM and SIGHUP, counted by their handlers; each rings `wake`.
struct WrapSignals {
  std::shared_ptr<std::atomic<unsigned>> stops = std::make_shared<std::atomic<unsigned>>(0);
  net::Notify wake;
  std::shared_ptr<void> watcher;
};
Result<void> watch_wrap_signals(boost::asio::any_io_executor ex, WrapSignals& signals);

struct TakenBranch {
  WrapBranch branch = WrapBranch::CtrlC;
  std::variant<std::monostate, std::string, service::WorkspaceEvent> value;
  bool closed = false;  // the source has ended
};

// The first ready source in the rotation from `start`; none when nothing is ready.
std::optional<TakenBranch> poll_wrap_select(WrapLoopState& state, WrapSignals& signals, unsigned start,
                                            Clock::time_point now);

// Runs until `running` is cleared.
boost::asio::awaitable<void> run_wrap_loop(WrapLoopState& state, WrapSignals& signals);

}  // namespace atb::wrap
