#pragma once
// A broker started by a parent process that greets it on standard input
// ("hello" with a text request id) answers the parent's request lines on
// standard output and copies every frame of its outbound event channel
// there too. Until that greeting the broker's standard input is read and
// thrown away and nothing but the listening line reaches standard output.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>

#include "broker/listen_api/event_broadcast.hpp"
#include "broker/loop_messages/io.hpp"
#include "broker/runtime/line_writer.hpp"

namespace atb::runtime {

struct BrokerLoopState;

struct ParentLink final : listen_api::FrameCopy {
  explicit ParentLink(int out_fd) : out(std::make_unique<LineWriter>(out_fd)) {}
  // Once greeted, each frame goes to the parent as one line; a parent that
  // has gone only loses its copy.
  bool wants() const override { return greeted.load(); }
  boost::asio::awaitable<void> copy(const protocol::ProtocolEnvelope& frame) override;

  std::unique_ptr<LineWriter> out;
  // Set by the greeting; read by the event broadcast task (which writes the
  // copies) on other threads.
  std::atomic<bool> greeted{false};
};

// While a greeting parent keeps the broker's standard input open, the owner
// lease counts from now.
void keep_lease_for_parent(BrokerLoopState& state, std::chrono::steady_clock::time_point now);

}  // namespace atb::runtime
