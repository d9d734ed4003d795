#pragma once
// One writer of whole lines to a file descriptor (the broker's standard
// output when a parent process drives it): a bounded queue that coroutines
// fill, drained by a thread of its own, so a slow reader never blocks the
// io_context's threads. A write that fails (the reader has gone) ends the
// writer; later lines are refused.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace atb::runtime {

inline constexpr std::size_t kLineWriterCapacity = 1024;

class LineWriter {
 public:
  // Starts the thread; `fd` stays open and stays the caller's.
  explicit LineWriter(int fd, std::size_t capacity = kLineWriterCapacity);
  // Lines still queued are dropped; the thread ends on its own.
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Queues `line` (without its line feed), waiting while the queue is full.
  // False once the writer has ended.
  boost::asio::awaitable<bool> write(std::string line);
  // Waits (blocking) until every line queued before the call is written,
  // the writer has ended, or the deadline has passed. True when all were written.
  bool drain(std::chrono::steady_clock::time_point deadline);
  bool ended() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace atb::runtime
