#include "broker/runtime/parent_link.hpp"

#include "broker/listen_api/event_broadcast.hpp"
#include "broker/loop_state/loop_state.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::runtime {

boost::asio::awaitable<void> copy_frames_to_parent(FrameReceiver from, FrameSender to,
                                                   std::shared_ptr<ParentLink> link) {
  for (;;) {
    auto receiving = from.recv();
    auto frame = co_await std::move(receiving);
    if (!frame) co_return;
    if (link->greeted.load() && frame->type != listen_api::kCloseDashboardsFrame) {
      auto writing = link->out->write(protocol::encode_frame(*frame));
      (void)co_await std::move(writing);  // a parent that has gone only loses its copy
    }
    auto sending = to.send(std::move(*frame));
    (void)co_await std::move(sending);
  }
}

void keep_lease_for_parent(BrokerLoopState& state, std::chrono::steady_clock::time_point now) {
  if (state.parent_link && state.parent_link->greeted.load() && state.stdin_enabled)
    state.lease_started_at = now;
}

}  // namespace atb::runtime
