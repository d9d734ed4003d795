#include "broker/listen_api/event_broadcast.hpp"

#include "broker/protocol/broker_event.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::listen_api {

boost::asio::awaitable<void> event_broadcast_task(runtime::FrameReceiver events,
                                                  net::BroadcastSender<std::string> broadcast,
                                                  ReplayBuffer replay) {
  for (;;) {
    auto receiving = events.recv();
    auto frame = co_await std::move(receiving);
    if (!frame) co_return;
    if (frame->type != "event" || !frame->payload.is_object()) continue;
    auto kind = frame->payload.find("kind");
    if (kind == frame->payload.end() || !kind->is_string()) continue;
    if (protocol::is_live_only_event_kind(kind->get<std::string>())) {
      broadcast.send(frame->payload.dump());
      continue;
    }
    auto numbered = replay.push(std::move(frame->payload));
    broadcast.send(numbered.dump());
  }
}

}  // namespace atb::listen_api
