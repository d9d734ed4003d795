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

#include "broker/loop_messages/io.hpp"
#include "broker/runtime/line_writer.hpp"

namespace atb::runtime {

struct BrokerLoopState;

struct ParentLink {
  explicit ParentLink(int out_fd) : out(std::make_unique<LineWriter>(out_fd)) {}
  std::unique_ptr<LineWriter> out;
  // Set by the greeting; read by the frame copier on other threads.
  std::atomic<bool> greeted{false};
};

// Reads every frame of `from` and hands it on to `to` (the event broadcast
// task's queue); once the parent has greeted, each is first copied to the
// parent as one line. Ends when `from` is closed and drained.
boost::asio::awaitable<void> copy_frames_to_parent(FrameReceiver from, FrameSender to,
                                                   std::shared_ptr<ParentLink> link);

// While a greeting parent keeps the broker's standard input open, the owner
// lease counts from now.
void keep_lease_for_parent(BrokerLoopState& state, std::chrono::steady_clock::time_point now);

}  // namespace atb::runtime
