#pragma once
// The queue of capture bodies and the one sender that posts them, one
// request at a time, ignoring every answer.

#include <chrono>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace atb::telemetry {

class CaptureSender {
 public:
  // Starts the sender on `context`; nothing when the HTTP client can't be
  // built. The sender stops with the context at the latest: when the context
  // is destroyed, a request in flight is abandoned and queued bodies are lost.
  static std::shared_ptr<CaptureSender> start(boost::asio::io_context& context, std::string url);

  // Queues one body. Lock-free; never waits, never fails. Dropped once the
  // queue is closed or the sender has ended.
  void push(std::string body);
  // No more bodies; the sender ends after posting what is queued.
  void close();

  ~CaptureSender();
  struct Impl;

 private:
  explicit CaptureSender(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Waits, `bound` at most, until every sender started on `context` has
// posted what was queued and has nothing in flight: called once the
// process's work is done and before its runtime stops, so its last usage
// events (a stop, say) are not dropped with the context.
void wait_for_senders(boost::asio::io_context& context, std::chrono::milliseconds bound);

}  // namespace atb::telemetry
