#pragma once
// The outbound frame channel of a worker and the task that writes it to
// standard output, one compact JSON line per frame.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "broker/protocol/envelope.hpp"
#include "broker/terminal/channel.hpp"

namespace atb::worker_io {

using FrameSender = terminal::Sender<protocol::ProtocolEnvelope>;
using FrameReceiver = terminal::Receiver<protocol::ProtocolEnvelope>;

// Builds the v2 envelope and waits for room. False when the writer is gone
// (the frame then has nowhere to go).
bool enqueue_frame(const FrameSender& outbound, std::string_view type, std::optional<std::string> request_id,
                   nlohmann::json payload);

// Writes each frame as one line to `fd` until the channel closes or a write
// fails. Frames already queued go out together in one write.
void write_worker_stdout_frames(FrameReceiver frames, int fd = 1);

}  // namespace atb::worker_io
