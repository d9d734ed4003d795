#pragma once
// Handing one request to the broker's main loop and awaiting its one-shot
// reply. Both steps may be abandoned (the client left, the task was
// cancelled): an unsent request is discarded unseen, a sent one is still
// carried out by the loop and its answer dropped with the reply channel.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <utility>

#include "broker/loop_messages/listen_api_request.hpp"
#include "net/channel.hpp"
#include "net/oneshot.hpp"

namespace atb::listen_api {

enum class LoopFailure {
  none,
  closed,     // the loop no longer receives: the request was not handed over,
              // or it was still queued when the loop closed the channel
  dropped,    // handed over, but the reply channel closed without an answer
  timed_out,  // no answer within the caller's reply limit
};

template <class R>
struct LoopAnswer {
  std::optional<R> reply;  // set exactly when failure is none
  LoopFailure failure = LoopFailure::none;
  explicit operator bool() const { return reply.has_value(); }
};

namespace detail {
// A reply channel that closed unanswered: when the loop's channel is closed
// too, the request went with the queue the loop dropped at its end.
inline LoopFailure unanswered(const net::Sender<runtime::ListenApiRequest>& request_tx) {
  return request_tx.is_closed() ? LoopFailure::closed : LoopFailure::dropped;
}

template <class S>
struct reply_of;
template <class R>
struct reply_of<net::OneShotSender<R>> {
  using type = R;
};
}  // namespace detail

// The value type a request kind's `reply` field carries.
template <class Kind>
using reply_of_t = typename detail::reply_of<decltype(Kind::reply)>::type;

// g++ 12 misreports the sized delete of Asio's coroutine frames; the
// warning follows the template to wherever it is used.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Sends `request` (its `reply` field is filled in here) into the loop's
// channel, waiting for room without limit, then waits for the reply:
// without limit, or at most `reply_limit` when given. An answer that is
// ready when the limit passes still wins.
template <class Kind>
boost::asio::awaitable<LoopAnswer<reply_of_t<Kind>>> forward_to_loop(
    net::Sender<runtime::ListenApiRequest>& request_tx, Kind request,
    std::optional<std::chrono::steady_clock::duration> reply_limit = std::nullopt) {
  using R = reply_of_t<Kind>;
  auto shot = net::make_oneshot<R>();
  request.reply = std::move(shot.sender);
  runtime::ListenApiRequest wrapped(std::move(request));
  auto sending = request_tx.send(std::move(wrapped));
  bool sent = co_await std::move(sending);
  LoopAnswer<R> out;
  if (!sent) {
    out.failure = LoopFailure::closed;
    co_return out;
  }
  if (!reply_limit) {
    auto waiting = shot.receiver.wait();
    out.reply = co_await std::move(waiting);
    if (!out.reply) out.failure = detail::unanswered(request_tx);
    co_return out;
  }
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer deadline(co_await boost::asio::this_coro::executor, *reply_limit);
  auto waiting = shot.receiver.wait();
  auto expiring = deadline.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  auto racing = std::move(waiting) || std::move(expiring);
  auto first = co_await std::move(racing);
  if (first.index() == 0) {
    out.reply = std::move(std::get<0>(first));
    if (!out.reply) out.failure = detail::unanswered(request_tx);
    co_return out;
  }
  auto late = shot.receiver.try_take();
  if (late.value) {
    out.reply = std::move(late.value);
  } else {
    out.failure = late.closed ? detail::unanswered(request_tx) : LoopFailure::timed_out;
  }
  co_return out;
}

#pragma GCC diagnostic pop

}  // namespace atb::listen_api
