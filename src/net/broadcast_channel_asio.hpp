#pragma once
// Asio completion-token receive for broadcast receivers:
//   auto r = co_await atb::net::async_recv(rx, asio::use_awaitable);
// Completes with a value, a lag count or Closed; a cancelled wait completes
// with Empty. The receiver must outlive the operation and have one waiting
// receive at a time.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <memory>
#include <utility>

#include "net/broadcast_channel.hpp"

namespace atb::net {

namespace detail {

template <class T, class Handler>
struct BroadcastRecvOp {
  using Executor = boost::asio::associated_executor_t<Handler>;
  BroadcastRecvOp(Handler h, const Executor& ex) : handler(std::move(h)), work(ex) {}

  Handler handler;
  boost::asio::executor_work_guard<Executor> work;
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> ticket{0};

  static void complete(const std::shared_ptr<BroadcastRecvOp>& op, BroadcastRecv<T> result) {
    auto target = op->work.get_executor();
    boost::asio::post(target, [op, result = std::move(result)]() mutable {
      auto slot = boost::asio::get_associated_cancellation_slot(op->handler);
      if (slot.is_connected()) slot.clear();
      auto h = std::move(op->handler);
      op->work.reset();
      std::move(h)(std::move(result));
    });
  }
};

}  // namespace detail

template <class T, class CompletionToken>
auto async_recv(BroadcastReceiver<T>& rx, CompletionToken&& token) {
  return boost::asio::async_initiate<CompletionToken, void(BroadcastRecv<T>)>(
      [&rx](auto handler) {
        using Handler = decltype(handler);
        using Op = detail::BroadcastRecvOp<T, Handler>;
        auto ex = boost::asio::get_associated_executor(handler);
        auto op = std::make_shared<Op>(std::move(handler), ex);
        auto first = rx.try_recv();
        if (!first.is_empty()) {
          op->done = true;
          Op::complete(op, std::move(first));
          return;
        }
        auto slot = boost::asio::get_associated_cancellation_slot(op->handler);
        if (slot.is_connected()) {
          slot.assign([op, &rx](boost::asio::cancellation_type) {
            if (op->done.exchange(true)) return;
            rx.cancel_ready(op->ticket.load());
            Op::complete(op, BroadcastRecv<T>::empty());
          });
        }
        auto ticket = rx.on_ready([op, &rx] {
          // Runs on the sender's thread: the receive itself happens on the
          // waiter's executor.
          auto target = op->work.get_executor();
          boost::asio::post(target, [op, &rx] {
            if (op->done.exchange(true)) return;
            auto slot = boost::asio::get_associated_cancellation_slot(op->handler);
            if (slot.is_connected()) slot.clear();
            auto h = std::move(op->handler);
            auto result = rx.try_recv();
            op->work.reset();
            std::move(h)(std::move(result));
          });
        });
        op->ticket = ticket;
      },
      token);
}

}  // namespace atb::net
