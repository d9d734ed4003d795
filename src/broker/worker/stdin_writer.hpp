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
//
// A frame handed over without waiting (`hand_over`) is known by its handle:
// the main loop waits only until the frame is through or waits for the
// worker to read (`until_through_or_waiting`), never for the worker itself,
// and looks at the frame again later (`look`) or lets a task beside the
// loop wait for it (`wait`).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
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

  // One frame in the writer's hands, shared by the writer and whoever
  // looks at it or waits for it (thread-safe through the writer's lock).
  struct Frame;
  using FrameRef = std::shared_ptr<Frame>;
  // Queues `bytes` without waiting. Errors as `write_within`'s.
  Result<FrameRef> hand_over(std::string bytes);
  // The same for a frame that the writer makes itself when it begins it
  // (a large frame is made beside the loop); a maker that throws fails the
  // write with its message.
  Result<FrameRef> hand_over(std::function<std::string()> make);
  // Returns once the frame is through, or waits for the worker to read (it
  // is in a pipe without room, or behind a frame that is), or `bound`
  // passed: it never waits for the worker itself.
  boost::asio::awaitable<void> until_through_or_waiting(FrameRef frame, std::chrono::milliseconds bound);
  // Waits for the frame at most `deadline`, then gives it up.
  boost::asio::awaitable<Outcome> wait(FrameRef frame, std::chrono::milliseconds deadline);
  // Gives the frame up unless it is through: one not begun is withdrawn, a
  // begun one leaves the input stalled until it is through.
  void give_up(const FrameRef& frame);

  struct FrameView {
    // The write's result once the pipe took the whole frame (or failed).
    std::optional<Result<void>> result;
    bool given_up = false;
    bool waiting = false;  // waits for the worker to read
    std::optional<std::chrono::steady_clock::time_point> begun_at;
  };
  FrameView look(const FrameRef& frame) const;

  struct State;

 private:
  explicit StdinWriter(std::shared_ptr<State> state) : state_(std::move(state)) {}
  Result<FrameRef> queue_frame(FrameRef frame);
  std::shared_ptr<State> state_;
};

}  // namespace atb::worker
