#pragma once
// Shared pieces of the stream client tests: an io_context on a thread of its
// own and blocking waits on broadcast receivers; log events are read through
// the one capture of unit/log_capture.hpp.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/broadcast_channel.hpp"
#include "unit/log_capture.hpp"

namespace atb_test {

class IoThread {
 public:
  IoThread() : work_(boost::asio::make_work_guard(ioc_)), thread_([this] { ioc_.run(); }) {}
  ~IoThread() {
    work_.reset();
    ioc_.stop();
    thread_.join();
  }
  boost::asio::any_io_executor executor() { return ioc_.get_executor(); }

  // Runs the operation on the io_context and waits for its result.
  template <class T>
  T await(boost::asio::awaitable<T> op) {
    return boost::asio::co_spawn(ioc_, std::move(op), boost::asio::use_future).get();
  }
  void await(boost::asio::awaitable<void> op) {
    boost::asio::co_spawn(ioc_, std::move(op), boost::asio::use_future).get();
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

// The next receive within a generous limit; Empty when nothing came.
template <class T>
atb::net::BroadcastRecv<T> next(atb::net::BroadcastReceiver<T>& rx,
                                std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  return rx.recv_for(limit);
}

}  // namespace atb_test
