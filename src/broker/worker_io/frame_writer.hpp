#pragma once
// The outbound frame channel of a worker and the task that writes it to
// standard output, one compact JSON line per frame.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "broker/protocol/envelope.hpp"
#include "broker/terminal/channel.hpp"
#include "broker/worker_io/line_pool.hpp"

namespace atb::worker_io {

using FrameSender = terminal::Sender<protocol::ProtocolEnvelope>;
using FrameReceiver = terminal::Receiver<protocol::ProtocolEnvelope>;

// Builds the v2 envelope and waits for room. False when the writer is gone
// (the frame then has nowhere to go).
bool enqueue_frame(const FrameSender& outbound, std::string_view type, std::optional<std::string> request_id,
                   nlohmann::json payload);

// The v2 envelope of one frame.
protocol::ProtocolEnvelope make_frame(std::string_view type, std::optional<std::string> request_id,
                                      nlohmann::json payload);

// The headless and app-server workers encode each frame where it is made, so
// that only its text crosses to the writer thread.
using EncodedFrameSender = terminal::Sender<std::string>;
using EncodedFrameReceiver = terminal::Receiver<std::string>;

// The frame's JSON line without its line feed; none when it cannot be encoded.
std::optional<std::string> encode_frame_line(std::string_view type, std::optional<std::string> request_id,
                                             nlohmann::json payload);
bool enqueue_frame(const EncodedFrameSender& outbound, std::string_view type,
                   std::optional<std::string> request_id, nlohmann::json payload);
// Queues the lines in order, waiting for room; false when the writer is gone.
bool enqueue_frames(const EncodedFrameSender& outbound, std::vector<std::string>& lines);
// As write_worker_stdout_frames, for encoded frames. Written lines go back
// to `pool` when one is given.
void write_worker_stdout_lines(EncodedFrameReceiver lines, int fd = 1,
                               std::shared_ptr<LinePool> pool = nullptr);

// Writes each frame as one line to `fd` until the channel closes or a write
// fails. Frames already queued go out together in one write.
void write_worker_stdout_frames(FrameReceiver frames, int fd = 1);

}  // namespace atb::worker_io
