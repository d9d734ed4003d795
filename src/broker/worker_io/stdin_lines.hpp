#pragma once
// Standard input of a worker, read as lines on a thread of its own.

#include <cstddef>
#include <string>

#include "broker/terminal/channel.hpp"

namespace atb::worker_io {

inline constexpr size_t kStdinLineLimit = 16u * 1024 * 1024;
inline constexpr size_t kStdinQueueCapacity = 64;

struct StdinItem {
  enum class Kind { Line, Oversize };
  Kind kind = Kind::Line;
  std::string line;
};

// Reads `fd` to its end on a detached thread, one item per line ("\r\n" and
// "\n" both end a line; a last line without its line feed counts). A line
// longer than `limit` bytes is skipped and reported as Oversize. The channel
// closes when input ends or fails.
terminal::Receiver<StdinItem> start_line_reader(int fd, size_t limit = kStdinLineLimit);

// The invalid_frame message for a skipped Oversize line.
std::string oversize_line_message(size_t limit = kStdinLineLimit);

}  // namespace atb::worker_io
