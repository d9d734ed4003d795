#pragma once
// Passes one output stream of the agent program on, line by line, as
// worker_stream frames.

#include <memory>
#include "broker/protocol/worker_to_broker.hpp"

#include "broker/worker_io/frame_writer.hpp"

namespace atb::headless {

inline constexpr size_t kStreamReadBuffer = 8192;
// A longer line goes out in pieces of at most this many bytes, so each frame
// stays far below what the broker takes in one line (16 MiB), even escaped.
inline constexpr size_t kMaxStreamChunk = 1024 * 1024;

// Reads `fd` (closed at the end; -1 means no stream) to its end. A line ends
// at "\n" ("\r\n" too); a last line without one is sent as well. A line that
// is not valid UTF-8 stops the forwarding, but the stream is still read to its
// end, so the agent never writes into a closed pipe.
// Spare lines come from `pool` when one is given.
void forward_provider_stream(int fd, protocol::WorkerStream stream, worker_io::EncodedFrameSender out,
                             std::shared_ptr<worker_io::LinePool> pool = nullptr);

}  // namespace atb::headless
