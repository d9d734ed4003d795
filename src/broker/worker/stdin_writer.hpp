#pragma once
// The single writer of one worker's standard input. Frames wait in a FIFO
// of at most 256 and are written whole, one after the other, by a coroutine
// that owns the pipe; a caller waits for its frame within a deadline, and a
// frame not yet begun when its caller gives up is withdrawn. So no frame
// reaches a worker in part and a worker that stops reading never holds the
// broker for longer than a caller's deadline. Once a caller has given up on
// a frame stuck in the pipe, the input counts as stalled until that frame
// is through, so that callers can hold their frames back meanwhile instead
// of each waiting out a deadline of its own behind it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "common/child_process.hpp"
#include "common/error.hpp"

namespace atb::worker {

inline constexpr std::size_t kStdinQueueCapacity = 256;

class StdinWriter : public std::enable_shared_from_this<StdinWriter> {
 public:
  // Starts the writer coroutine on `executor`; it owns `pipe`.
  static std::shared_ptr<StdinWriter> start(const boost::asio::any_io_executor& executor,
                                            child::PipeWriter pipe);
  ~StdinWriter();

  // How a write ended: `timed_out` when its deadline passed first.
  struct Outcome {
    Result<void> result;
    bool timed_out = false;
  };
  // Queues `bytes` and waits until they are written, at most `deadline`.
  // Errors: "worker input queue full", "worker input closed", "timed out",
  // or the pipe's own error.
  boost::asio::awaitable<Outcome> write_within(std::string bytes, std::chrono::milliseconds deadline);
  // The same, its result alone.
  boost::asio::awaitable<Result<void>> write(std::string bytes, std::chrono::milliseconds deadline);
  // Queues without waiting; false when full or closed.
  bool post(std::string bytes);
  // No more frames are taken; the pipe closes once the queue is written.
  void close();
  std::size_t queued() const;
  // A caller gave up on a frame the pipe has not taken yet.
  bool stalled() const;

  struct State;

 private:
  explicit StdinWriter(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace atb::worker
