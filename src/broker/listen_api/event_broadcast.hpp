#pragma once
// The one reader of the broker's outbound event queue: copies each frame to
// a greeting parent, numbers and keeps events in the replay buffer and
// broadcasts their text to dashboard clients.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "broker/listen_api/dashboard_text.hpp"
#include "broker/listen_api/replay_buffer.hpp"
#include "broker/loop_messages/io.hpp"

namespace atb::listen_api {

// The last frame of a shutdown on the outbound queue: once the events before
// it have gone out, every /ws client is closed (a broadcast item without
// text). No parent is sent a copy.
inline constexpr std::string_view kCloseDashboardsFrame = "close_dashboards";

// Sees every outbound frame before the dashboards do, the close frame
// excepted, once it `wants` them (a parent that greeted on standard input).
class FrameCopy {
 public:
  virtual ~FrameCopy() = default;
  virtual bool wants() const = 0;
  virtual boost::asio::awaitable<void> copy(const protocol::ProtocolEnvelope& frame) = 0;
};

// Runs until the queue closes. With a `parent` that wants them, every frame
// (the close frame excepted) is first written to it as one line; a parent
// that has gone only loses its copy. Frames other than "event", and events
// without a text "kind", are dropped; live-only kinds are broadcast
// unnumbered. The broadcast happens after the buffer's lock is released.
// Spawn it on a strand: a timer of its own, which hands a burst's memory
// back to the system once the burst is over, shares its state.
boost::asio::awaitable<void> event_broadcast_task(runtime::FrameReceiver events, DashboardSender broadcast,
                                                  ReplayBuffer replay,
                                                  std::shared_ptr<FrameCopy> parent = nullptr);

}  // namespace atb::listen_api
