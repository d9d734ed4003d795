/*
 * Runs a wrap session as a single loop that takes one ready branch per turn, awaits its handler to
 * the end and then polls again. Signals, keystrokes, agent output, service events, resizes and
 * four interval ticks all compete in that poll, which starts at a random branch so that a busy one
 * cannot keep starving the rest. When a full poll finds nothing, the loop sleeps until a channel
 * or signal rings the shared wake or the earliest useful tick falls due. Handlers share
 * WrapLoopState without locks because they do not overlap. watch_wrap_signals feeds the stop count
 * that the poll consumes.
 */
#include "broker/wrap/select_loop.hpp"

#include <csignal>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "broker/terminal/output_batch.hpp"
#include "broker/wrap/actions.hpp"
#include "broker/wrap/handlers.hpp"
#include "common/platform.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::wrap {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Counts stop signals for the loop. The pending wait holds only a weak pointer, so the watch lives
// as long as its owner in WrapSignals keeps it, and a late completion finds nothing to touch.
struct SignalWatch : std::enable_shared_from_this<SignalWatch> {
  SignalWatch(asio::any_io_executor ex, WrapSignals s) : set(ex), signals(std::move(s)) {}
  asio::signal_set set;
  WrapSignals signals;
  void arm() {
    std::weak_ptr<SignalWatch> weak = shared_from_this();
    // Cancellation is ignored, but another error still counts as a stop, only without waiting
    // again. The count is raised before the wake rings, so the woken loop finds it.
    set.async_wait([weak](const boost::system::error_code& ec, int) {
      auto self = weak.lock();
      if (!self || ec == asio::error::operation_aborted) return;
      self->signals.stops->fetch_add(1);
      self->signals.wake.notify_one();
      if (!ec) self->arm();
    });
  }
};

// Tells apart an item, a closed channel (`closed` set, no value) and nothing ready. Only string
// items are carried along; for other types the arrival itself is the news, as with a resize, whose
// handler reads the size afresh. A disabled receiver is not read at all.
template <class T>
std::optional<TakenBranch> take_terminal(terminal::Receiver<T>& rx, bool& enabled, WrapBranch branch) {
  if (!enabled) return std::nullopt;
  std::optional<T> item;
  switch (rx.try_recv(item)) {
    case terminal::RecvStatus::Item: {
      TakenBranch t{branch};
      if constexpr (std::is_same_v<T, std::string>) t.value = std::move(*item);
      return t;
    }
    case terminal::RecvStatus::Closed:
      return TakenBranch{branch, std::monostate{}, true};
    case terminal::RecvStatus::Empty:
      break;
  }
  return std::nullopt;
}

// From when each tick's handler has something to do; none while it has
// nothing, so a quiet session sleeps until input, output, an event or a
// deadline that is really due. Only the loop's handlers change what these read.
using Due = std::optional<Clock::time_point>;
// The earliest time there is, so it compares as due against any `now`; tick_due must not do
// arithmetic on it.
constexpr Clock::time_point kAtOnce = Clock::time_point::min();

Due delivery_work(const WrapLoopState& state) {
  // Deliveries to type, Enter presses to read back, settled ones to drop.
  if (!state.pending_deliveries.empty() || !state.in_flight_deliveries.empty()) return kAtOnce;
  return std::nullopt;
}
// Each in-flight delivery has to be looked at on the coming ticks until handle_echo_tick finds it
// five seconds old or it is settled earlier.
Due echo_work(const WrapLoopState& state) {
  if (!state.in_flight_deliveries.empty()) return kAtOnce;
  return std::nullopt;
}
Due nudge_work(const WrapLoopState& state) {
  return terminal::next_nudge_due(state.auto_enter);
}
Due children_work(const WrapLoopState& state) {
  if (!state.children.empty()) return kAtOnce;
  return std::nullopt;
}

// Takes the tick when one is due; it counts only when its handler has
// something to do by now (its first one always does).
bool tick_taken(net::IntervalSchedule& tick, bool& first, const Due& work, Clock::time_point now) {
  // The turn is used up even when there is no work, so work that appears later waits for the next
  // turn instead of running on an old one.
  if (!tick.poll(now)) return false;
  const bool was_first = first;
  first = false;
  return was_first || (work && *work <= now);
}

// When the tick is next to be taken: its first turn on or after `work`.
Clock::time_point tick_due(const net::IntervalSchedule& tick, bool first, const Due& work) {
  if (first) return tick.next_due();
  // No work means no deadline; run_wrap_loop caps the resulting sleep at an hour.
  if (!work) return Clock::time_point::max();
  // Also keeps kAtOnce out of the subtraction below, where the minimum time point would overflow.
  if (*work <= tick.next_due()) return tick.next_due();
  const auto period = tick.period();
  // Rounds up to whole periods. With the next turn at 100 ms, a period of 50 ms and work at 220
  // ms, this gives 3 turns and so 250 ms; work at exactly 200 ms gives 2 and stays at 200 ms.
  const auto turns = (*work - tick.next_due() + period - Clock::duration(1)) / period;
  return tick.next_due() + period * turns;
}

unsigned random_start() {
  unsigned char b = 0;
  platform::random_bytes(&b, 1);
  return b % kWrapBranchCount;
}

// Takes the branch by value so that its item lives in this coroutine's frame while a handler is
// suspended.
asio::awaitable<void> run_branch(WrapLoopState& state, TakenBranch taken) {
  switch (taken.branch) {
    case WrapBranch::CtrlC:
      state.running = false;
      break;
    case WrapBranch::Keystroke:
      if (taken.closed)
        state.keystrokes_enabled = false;  // end of standard input: keystrokes only
      else
        handle_keystroke(state, std::get<std::string>(taken.value));
      break;
    case WrapBranch::PtyOutput:
      // The end of the agent's output ends the session, unlike the end of keystrokes or service
      // events, which only switches off that branch.
      if (taken.closed) {
        state.pty_output_enabled = false;
        state.running = false;
      } else {
        // Chunks that piled up while a turn held the loop are read as one.
        auto& chunk = std::get<std::string>(taken.value);
        terminal::take_waiting_output(state.agent_pty->output, chunk);
        handle_pty_output(state, chunk);
      }
      break;
    case WrapBranch::ServiceEvent:
      if (taken.closed) {
        // An ended stream would be ready on every turn: leave it out from now on.
        state.service_events_enabled = false;
      } else {
        auto handling =
            handle_service_event(state, std::move(std::get<service::WorkspaceEvent>(taken.value)));
        co_await std::move(handling);
      }
      break;
    case WrapBranch::DeliveryTick: {
      auto pumping = handle_delivery_tick(state);
      co_await std::move(pumping);
      break;
    }
    case WrapBranch::EchoTick:
      handle_echo_tick(state, Clock::now());
      break;
    case WrapBranch::NudgeTick:
      handle_nudge_tick(state);
      break;
    case WrapBranch::ChildrenTick:
      reap_wrap_children(state);
      break;
    case WrapBranch::ConsoleResize:
      // An empty receiver is the off switch here: poll_wrap_select derives its enabled flag from
      // it.
      if (taken.closed)
        state.resize_events = {};
      else
        handle_console_resize(state);
      break;
  }
}

}  // namespace

// On a failed add the local watch is dropped unarmed and `signals` stays as it was. The watch
// takes its copy of `signals` before `watcher` is set, so this assignment does not make it hold
// itself.
Result<void> watch_wrap_signals(asio::any_io_executor ex, WrapSignals& signals) {
  auto watch = std::make_shared<SignalWatch>(ex, signals);
  boost::system::error_code ec;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    watch->set.add(sig, ec);
    if (ec) return Error(ec.message());
  }
  // Needs the shared pointer to exist already, which is why the constructor does not arm.
  watch->arm();
  signals.watcher = watch;
  return ok();
}

// Goes round all branches once from `start`, wrapping past the last to 0, and returns the first
// that is ready. Branches after it are not touched: their items stay queued and their due ticks
// stay due for a later turn.
std::optional<TakenBranch> poll_wrap_select(WrapLoopState& state, WrapSignals& signals, unsigned start,
                                            Clock::time_point now) {
  for (unsigned i = 0; i < kWrapBranchCount; ++i) {
    auto branch = static_cast<WrapBranch>((start + i) % kWrapBranchCount);
    std::optional<TakenBranch> taken;
    switch (branch) {
      case WrapBranch::CtrlC: {
        unsigned n = signals.stops->load();
        // Takes one stop off the count, for example 2 to 1. A failed exchange reloads `n`, so a
        // signal counted meanwhile is kept and the count cannot drop below zero.
        while (n > 0 && !signals.stops->compare_exchange_weak(n, n - 1)) {
        }
        if (n > 0) taken = TakenBranch{branch};
        break;
      }
      case WrapBranch::Keystroke:
        taken = take_terminal(state.keystrokes, state.keystrokes_enabled, branch);
        break;
      case WrapBranch::PtyOutput:
        taken = take_terminal(state.agent_pty->output, state.pty_output_enabled, branch);
        break;
      case WrapBranch::ServiceEvent:
        if (state.service_events_enabled) {
          auto got = state.session.events.try_recv();
          // A value goes before the close, so an event delivered together with it is still
          // handled.
          if (got.value)
            taken = TakenBranch{branch, std::move(*got.value), false};
          else if (got.closed)
            taken = TakenBranch{branch, std::monostate{}, true};
        }
        break;
      case WrapBranch::DeliveryTick:
        if (tick_taken(state.delivery_interval, state.delivery_first, delivery_work(state), now))
          taken = TakenBranch{branch};
        break;
      case WrapBranch::EchoTick:
        if (tick_taken(state.echo_interval, state.echo_first, echo_work(state), now))
          taken = TakenBranch{branch};
        break;
      case WrapBranch::NudgeTick:
        if (tick_taken(state.nudge_interval, state.nudge_first, nudge_work(state), now))
          taken = TakenBranch{branch};
        break;
      case WrapBranch::ChildrenTick:
        if (tick_taken(state.children_interval, state.children_first, children_work(state), now))
          taken = TakenBranch{branch};
        break;
      case WrapBranch::ConsoleResize: {
        // A local stands in because take_terminal wants a flag by reference; the receiver itself
        // holds the real state.
        bool enabled = static_cast<bool>(state.resize_events);
        taken = take_terminal(state.resize_events, enabled, branch);
        break;
      }
    }
    if (taken) return taken;
  }
  return std::nullopt;
}

// Returns once a handler clears `running`, which is tested only between turns, so the handler in
// progress completes first.
asio::awaitable<void> run_wrap_loop(WrapLoopState& state, WrapSignals& signals) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  auto wake = signals.wake;
  auto ring = [wake] { wake.notify_one(); };
  // The terminal-side channels ring on every item and on their close.
  state.keystrokes.set_notifier(ring);
  state.agent_pty->output.set_notifier(ring);
  state.resize_events.set_notifier(ring);
  while (state.running) {
    auto taken = poll_wrap_select(state, signals, random_start(), Clock::now());
    if (taken) {
      auto running = run_branch(state, std::move(*taken));
      co_await std::move(running);
      // Polls again without sleeping; only a poll that found no branch ready leads to the wait
      // below.
      continue;
    }
    // Registered anew before each sleep, where the notifiers above are set once. After the stream
    // has ended it is left out, or it could keep waking the loop for nothing.
    if (state.service_events_enabled) state.session.events.on_ready(ring);
    auto due = std::min({tick_due(state.delivery_interval, state.delivery_first, delivery_work(state)),
                         tick_due(state.echo_interval, state.echo_first, echo_work(state)),
                         tick_due(state.nudge_interval, state.nudge_first, nudge_work(state)),
                         tick_due(state.children_interval, state.children_first, children_work(state))});
    // Nothing due: the timer still wakes now and then rather than never.
    timer.expires_at(std::min(due, Clock::now() + std::chrono::hours(1)));
    auto woken = wake.notified();
    // as_tuple turns the cancellation of a losing timer into a plain result instead of an
    // exception.
    auto expired = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto race = std::move(woken) || std::move(expired);
    // Which side won does not matter, since the next poll looks at everything again. The race ends
    // only when both sides have finished, so `timer` is free to be set anew.
    co_await std::move(race);
  }
}

}  // namespace atb::wrap
