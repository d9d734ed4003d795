/*
 * Writes frame copies to the parent's output and restarts the owner lease while a greeted parent
 * holds standard input open.
 */
#include "broker/runtime/parent_link.hpp"

#include "broker/loop_state/loop_state.hpp"
#include "broker/protocol/envelope.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::runtime {

boost::asio::awaitable<void> ParentLink::copy(const protocol::ProtocolEnvelope& frame) {
  auto writing = out->write(protocol::encode_frame(frame));
  (void)co_await std::move(writing);
}

void keep_lease_for_parent(BrokerLoopState& state, std::chrono::steady_clock::time_point now) {
  // Without a link, a greeting or enabled standard input the lease runs on.
  if (state.parent_link && state.parent_link->greeted.load() && state.stdin_enabled)
    state.lease_started_at = now;
}

}  // namespace atb::runtime
