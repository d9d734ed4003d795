#pragma once
// Shared pieces of the stream client tests: an io_context on a thread of its
// own, blocking waits on broadcast receivers, and a capture of log events.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "net/broadcast_channel.hpp"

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

struct CapturedLog {
  atb::log::Level level;
  std::string target;
  std::string message;
  std::vector<atb::log::Field> fields;
};

// Installed once per process; records every event of the "vossmere" targets.
class LogCapture : public atb::log::Sink {
 public:
  // Null when another sink was installed first.
  static LogCapture* get() {
    static LogCapture* capture = [] {
      auto owned = std::make_unique<LogCapture>();
      LogCapture* raw = owned.get();
      if (!atb::log::install_sink(std::move(owned))) return static_cast<LogCapture*>(nullptr);
      return raw;
    }();
    return capture;
  }

  bool enabled(atb::log::Level, std::string_view target) const override {
    return target.starts_with("vossmere");
  }
  void write(atb::log::Level level, std::string_view target, std::string_view message,
             std::initializer_list<atb::log::Field> fields) override {
    std::lock_guard lock(mu_);
    events_.push_back(CapturedLog{level, std::string(target), std::string(message), fields});
  }
  std::vector<CapturedLog> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<CapturedLog> events_;
};

}  // namespace atb_test
