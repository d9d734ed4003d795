#pragma once
// Standard input of a worker, read as lines: on the caller's thread, waiting
// or not, or on a thread of its own.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "broker/terminal/channel.hpp"

namespace atb::worker_io {

inline constexpr size_t kStdinLineLimit = 16u * 1024 * 1024;
inline constexpr size_t kStdinQueueCapacity = 64;

struct StdinItem {
  enum class Kind { Line, Oversize };
  Kind kind = Kind::Line;
  std::string line;
};

// Reads `fd` line by line on the calling thread, by the rules below.
class LineReader {
 public:
  explicit LineReader(int fd, size_t limit = kStdinLineLimit);
  // The next item; none once input has ended or failed.
  std::optional<StdinItem> next();
  // Never waits: an item complete in what was read or in what `fd` holds
  // now, Empty while the rest of a line has yet to come, Closed once input
  // has ended or failed and every item was taken.
  terminal::RecvStatus try_next(std::optional<StdinItem>& out);
  int fd() const { return fd_; }

 private:
  static constexpr size_t kReadChunk = 64 * 1024;
  // The next item complete in the chunk read last.
  std::optional<StdinItem> take_buffered();
  // At the end: the last line, which had no line feed.
  std::optional<StdinItem> take_tail();
  // One read; a failure or the end marks the input ended.
  void read_more();
  int fd_;
  size_t limit_;
  std::string buf_;
  std::string_view chunk_;
  std::string line_;
  bool skipping_ = false;
  bool ended_ = false;
};

// Reads `fd` to its end on a detached thread, one item per line ("\r\n" and
// "\n" both end a line; a last line without its line feed counts). A line
// longer than `limit` bytes is skipped and reported as Oversize. The channel
// closes when input ends or fails.
terminal::Receiver<StdinItem> start_line_reader(int fd, size_t limit = kStdinLineLimit);

// The invalid_frame message for a skipped Oversize line.
std::string oversize_line_message(size_t limit = kStdinLineLimit);

}  // namespace atb::worker_io
