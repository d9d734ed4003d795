#pragma once
// Asio completion-token adapter for HttpClient::send:
//   HttpOutcome r = co_await atb::net::async_send(client, request, asio::use_awaitable);
// The completion runs on the handler's associated executor, and a cancellation
// signalled through the handler's slot (for example by a timed race) abandons
// the transfer.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "net/http_client.hpp"

namespace atb::net {

namespace detail {

template <class Handler>
struct HttpSendOp {
  using Executor = boost::asio::associated_executor_t<Handler>;
  Handler handler;
  boost::asio::executor_work_guard<Executor> work;
  std::atomic<HttpRequestId> id{0};
  std::atomic<bool> cancel_requested{false};

  HttpSendOp(Handler h, const Executor& ex) : handler(std::move(h)), work(ex) {}
};

}  // namespace detail

template <class CompletionToken>
auto async_send(std::shared_ptr<HttpClient> client, HttpRequest request, CompletionToken&& token) {
  return boost::asio::async_initiate<CompletionToken, void(HttpOutcome)>(
      [](auto handler, std::shared_ptr<HttpClient> client, HttpRequest request) {
        using Handler = decltype(handler);
        auto ex = boost::asio::get_associated_executor(handler);
        auto op = std::make_shared<detail::HttpSendOp<Handler>>(std::move(handler), ex);
        // The slot is wired before the send, since the completion (and the end
        // of the slot's owner) may follow on another thread at once.
        auto slot = boost::asio::get_associated_cancellation_slot(op->handler);
        std::weak_ptr<HttpClient> weak = client;
        if (slot.is_connected()) {
          slot.assign([op, weak](boost::asio::cancellation_type) {
            op->cancel_requested = true;
            auto id = op->id.load();
            if (id == 0) return;
            if (auto c = weak.lock()) c->cancel(id);
          });
        }
        auto id = client->send(std::move(request), [op](HttpOutcome outcome) {
          auto target = op->work.get_executor();
          boost::asio::post(target, [op, outcome = std::move(outcome)]() mutable {
            auto s = boost::asio::get_associated_cancellation_slot(op->handler);
            if (s.is_connected()) s.clear();
            auto h = std::move(op->handler);
            op->work.reset();
            std::move(h)(std::move(outcome));
          });
        });
        op->id = id;
        if (op->cancel_requested) client->cancel(id);
      },
      token, std::move(client), std::move(request));
}

}  // namespace atb::net
