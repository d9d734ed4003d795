#pragma once
// The one deadline of an HTTP connection: the phase it is in (waiting for a
// head, reading a body, writing an answer) must be over by then, or the
// socket is closed and the pending read or write fails. One timer per
// connection watches it, and it is re-armed only when a phase must end
// before the time it is set for; a busy kept-alive connection moves a time
// point per request instead of arming and cancelling a timer for each read
// and write (each cancellation is a completion of its own, handed to another
// thread).
//
// Owned by the connection's coroutine; the watcher runs on the same strand,
// so the two never touch the state at once.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace atb::listen_api {

class ConnectionDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the watcher on the socket's executor (the connection's strand),
  // with the first phase's limit.
  ConnectionDeadline(boost::asio::ip::tcp::socket& socket, Clock::duration first_limit);
  // Stops watching: the socket is the connection's to close or to hand over.
  ~ConnectionDeadline();
  ConnectionDeadline(const ConnectionDeadline&) = delete;
  ConnectionDeadline& operator=(const ConnectionDeadline&) = delete;

  void expires_after(Clock::duration limit);
  void expires_never();
  // The socket is no longer watched (it was handed over, or it is about to go).
  void stop();
  // Closes the socket now if it is still watched; callable from any thread
  // (the close runs on the socket's executor), also after the connection ended.
  std::function<void()> closer() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace atb::listen_api
