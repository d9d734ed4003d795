#pragma once
// The one reader of the broker's outbound event queue: numbers and keeps
// events in the replay buffer and broadcasts their text to dashboard clients.

#include <boost/asio/awaitable.hpp>

#include <string>

#include "broker/listen_api/replay_buffer.hpp"
#include "broker/runtime/io.hpp"
#include "net/broadcast_channel.hpp"

namespace atb::listen_api {

inline constexpr std::size_t kDashboardBroadcastCapacity = 512;

// Runs until the queue closes. Frames other than "event", and events
// without a text "kind", are dropped; live-only kinds are broadcast unnumbered.
boost::asio::awaitable<void> event_broadcast_task(runtime::FrameReceiver events,
                                                  net::BroadcastSender<std::string> broadcast,
                                                  ReplayBuffer replay);

}  // namespace atb::listen_api
