#pragma once
// Handing one request to the broker's main loop and taking its one answer.
// The two ways a hand-over fails are told apart, since some routes answer
// them differently: the loop gone before the request was queued, and the
// request dropped by the loop without an answer.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <utility>
#include <variant>

#include "broker/runtime/listen_api_request.hpp"
#include "net/channel.hpp"
#include "net/oneshot.hpp"

namespace atb::listen_api::routes {

using RequestSender = net::Sender<runtime::ListenApiRequest>;

enum class HandOver {
  ChannelClosed,  // the loop's receiver is gone; the request was never queued
  ReplyDropped,   // queued, but the reply sender went away unanswered
  TimedOut,       // only with a limit: no answer in time (the loop still has the request)
};

template <class Reply>
using Forwarded = std::variant<Reply, HandOver>;

// Builds the request around a fresh reply sender, queues it (waiting for
// room without limit) and waits for the reply. With `limit`, the wait for
// the reply (not the wait for room) ends after that long; an answer that is
// there when the limit passes still wins.
template <class Reply, class MakeRequest>
boost::asio::awaitable<Forwarded<Reply>> forward(
    RequestSender tx, MakeRequest make, std::optional<std::chrono::milliseconds> limit = std::nullopt,
    std::chrono::steady_clock::time_point* accepted_at = nullptr) {
  auto [reply_tx, reply_rx] = net::make_oneshot<Reply>();
  runtime::ListenApiRequest request = make(std::move(reply_tx));
  auto sending = tx.send(std::move(request));
  bool sent = co_await std::move(sending);
  if (!sent) co_return Forwarded<Reply>(std::in_place_index<1>, HandOver::ChannelClosed);
  auto accepted = std::chrono::steady_clock::now();
  if (accepted_at) *accepted_at = accepted;
  if (!limit) {
    auto waiting = reply_rx.wait();
    std::optional<Reply> reply = co_await std::move(waiting);
    if (!reply) co_return Forwarded<Reply>(std::in_place_index<1>, HandOver::ReplyDropped);
    co_return Forwarded<Reply>(std::in_place_index<0>, std::move(*reply));
  }
  {
    using namespace boost::asio::experimental::awaitable_operators;
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(ex, accepted + *limit);
    auto waiting = reply_rx.wait();
    auto expiry = timer.async_wait(boost::asio::use_awaitable);
    auto both = std::move(waiting) || std::move(expiry);
    auto outcome = co_await std::move(both);
    if (outcome.index() == 0) {
      auto& reply = std::get<0>(outcome);
      if (!reply) co_return Forwarded<Reply>(std::in_place_index<1>, HandOver::ReplyDropped);
      co_return Forwarded<Reply>(std::in_place_index<0>, std::move(*reply));
    }
  }
  // The limit passed; an answer that arrived meanwhile still wins.
  auto taken = reply_rx.try_take();
  if (taken.value) co_return Forwarded<Reply>(std::in_place_index<0>, std::move(*taken.value));
  if (taken.closed) co_return Forwarded<Reply>(std::in_place_index<1>, HandOver::ReplyDropped);
  co_return Forwarded<Reply>(std::in_place_index<1>, HandOver::TimedOut);
}

}  // namespace atb::listen_api::routes
