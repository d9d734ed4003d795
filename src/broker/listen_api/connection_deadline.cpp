#include "broker/listen_api/connection_deadline.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::listen_api {

namespace asio = boost::asio;
using Clock = ConnectionDeadline::Clock;

struct ConnectionDeadline::State {
  explicit State(asio::ip::tcp::socket& s) : timer(s.get_executor()), socket(&s) {}
  asio::steady_timer timer;
  asio::ip::tcp::socket* socket;  // null once no longer watched
  Clock::time_point due = Clock::time_point::max();    // when the current phase must be over
  Clock::time_point armed = Clock::time_point::max();  // when the timer is set to fire
};

namespace {

asio::awaitable<void> watch(std::shared_ptr<ConnectionDeadline::State> s) {
  for (;;) {
    auto waiting = s->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto [ec] = co_await std::move(waiting);
    if (!s->socket) co_return;
    if (ec) continue;  // set for an earlier time meanwhile
    if (s->due <= Clock::now()) {
      // The pending read or write fails, and the connection ends with it.
      boost::system::error_code ignored;
      s->socket->close(ignored);
      s->socket = nullptr;
      co_return;
    }
    // The phase it was set for is over; watch the current one.
    s->armed = s->due;
    s->timer.expires_at(s->armed);
  }
}

}  // namespace

ConnectionDeadline::ConnectionDeadline(asio::ip::tcp::socket& socket, Clock::duration first_limit)
    : state_(std::make_shared<State>(socket)) {
  state_->due = state_->armed = Clock::now() + first_limit;
  state_->timer.expires_at(state_->armed);
  asio::co_spawn(socket.get_executor(), watch(state_), asio::detached);
}

ConnectionDeadline::~ConnectionDeadline() {
  stop();
}

void ConnectionDeadline::expires_after(Clock::duration limit) {
  state_->due = Clock::now() + limit;
  if (state_->due < state_->armed) {
    state_->armed = state_->due;
    state_->timer.expires_at(state_->armed);
  }
}

void ConnectionDeadline::expires_never() {
  state_->due = Clock::time_point::max();
}

std::function<void()> ConnectionDeadline::closer() const {
  std::weak_ptr<State> weak = state_;
  auto ex = state_->timer.get_executor();
  return [weak, ex] {
    asio::post(ex, [weak] {
      auto s = weak.lock();
      if (!s || !s->socket) return;
      boost::system::error_code ignored;
      s->socket->close(ignored);
      s->socket = nullptr;
      s->timer.cancel();
    });
  };
}

void ConnectionDeadline::stop() {
  if (!state_->socket) return;
  state_->socket = nullptr;
  state_->timer.cancel();
}

}  // namespace atb::listen_api
