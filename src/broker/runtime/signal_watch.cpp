#include "broker/runtime/signal_watch.hpp"

#include <csignal>
#include <functional>
#include <memory>

#include <boost/asio/signal_set.hpp>

namespace atb::runtime {

namespace {

struct Watch : std::enable_shared_from_this<Watch> {
  Watch(boost::asio::any_io_executor ex, LoopSignals s) : set(ex), signals(std::move(s)) {}
  boost::asio::signal_set set;
  LoopSignals signals;

  void arm() {
    std::weak_ptr<Watch> weak = shared_from_this();
    set.async_wait([weak](const boost::system::error_code& ec, int signo) {
      auto self = weak.lock();
      if (!self || ec == boost::asio::error::operation_aborted) return;
      // A failed wait counts as the signal it stood for; a hang-up (a closed
      // terminal or SSH session) ends the broker as the termination signal does.
      if (ec || signo == SIGTERM || signo == SIGHUP)
        self->signals.counts->terminate.fetch_add(1);
      else
        self->signals.counts->interrupt.fetch_add(1);
      self->signals.wake.notify_one();
      if (!ec) self->arm();
    });
  }
};

}  // namespace

Result<void> watch_loop_signals(boost::asio::any_io_executor ex, LoopSignals& signals) {
  auto watch = std::make_shared<Watch>(ex, signals);
  boost::system::error_code ec;
  watch->set.add(SIGINT, ec);
  if (!ec) watch->set.add(SIGTERM, ec);
  if (!ec) watch->set.add(SIGHUP, ec);
  if (ec) return Error(ec.message());
  watch->arm();
  signals.watchers = watch;
  return ok();
}

}  // namespace atb::runtime
