#pragma once
// The one waiting operation behind the channel, one-shot and notification
// types: a coroutine parks until someone fires it, or until its cancellation
// slot is emitted (it then completes with operation_aborted). Firing happens
// on any thread; the handler always runs on the waiter's executor.
//
//   co_await atb::net::detail::async_park([&](Fire fire) { return register_or_false(fire); }, use_awaitable);
//
// `arm` runs once, at initiation. It either stores `fire` and returns true
// (wait), or returns false (complete at once).
//
// The waiter is resumed through `defer`: fired on a thread of the pool, it
// runs on that thread once the firing handler returns, instead of waking an
// idle thread to take it (a wake-up costs more than the hop itself). Fired
// from a thread of its own (a PTY reader, a plain thread), it is posted as
// usual.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/defer.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

namespace atb::net::detail {

using Fire = std::function<void()>;

template <class Arm, class CompletionToken>
auto async_park(Arm&& arm, CompletionToken&& token) {
  return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
      [](auto handler, Arm arm_fn) {
        using Handler = decltype(handler);
        using Executor = boost::asio::associated_executor_t<Handler>;
        struct Op {
          Op(Handler h, const Executor& ex) : handler(std::move(h)), work(ex) {}
          Handler handler;
          boost::asio::executor_work_guard<Executor> work;
          std::atomic<bool> done{false};
        };
        auto ex = boost::asio::get_associated_executor(handler);
        auto op = std::make_shared<Op>(std::move(handler), ex);
        auto complete = [op](boost::system::error_code ec) {
          if (op->done.exchange(true)) return;
          auto target = op->work.get_executor();
          boost::asio::defer(target, [op, ec] {
            auto slot = boost::asio::get_associated_cancellation_slot(op->handler);
            if (slot.is_connected()) slot.clear();
            auto h = std::move(op->handler);
            op->work.reset();
            std::move(h)(ec);
          });
        };
        auto slot = boost::asio::get_associated_cancellation_slot(op->handler);
        if (slot.is_connected()) {
          slot.assign([complete](boost::asio::cancellation_type) {
            complete(boost::asio::error::operation_aborted);
          });
        }
        Fire fire = [complete] { complete({}); };
        if (!arm_fn(fire)) fire();
      },
      token, std::forward<Arm>(arm));
}

}  // namespace atb::net::detail
