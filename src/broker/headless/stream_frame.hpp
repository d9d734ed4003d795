#pragma once
// The worker_stream frame line, written straight from the chunk: the same text
// encode_frame gives, without building a JSON value for every output line.

#include <string>
#include <string_view>

#include "broker/protocol/worker_to_broker.hpp"

namespace atb::headless {

// The chunk must be valid UTF-8. The line is written into `buffer`, whose room is reused.
// `partial`: the chunk is a piece of a longer line that goes on in the next
// chunk (payload member `partial` true; absent on a line's last piece).
std::string encode_worker_stream_frame(protocol::WorkerStream stream, std::string_view chunk,
                                       std::string buffer = {}, bool partial = false);

}  // namespace atb::headless
