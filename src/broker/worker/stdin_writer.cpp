// g++ 12 misreads the coroutine frame allocator of Asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "broker/worker/stdin_writer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <mutex>

#include "net/notify.hpp"
#include "net/strand.hpp"

namespace atb::worker {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// Every member is read and written under the writer's lock.
struct StdinWriter::Frame {
  std::string bytes;
  std::function<std::string()> make;  // the writer's, once begun
  std::optional<Clock::time_point> begun_at;
  bool waiting = false;
  bool given_up = false;
  std::optional<Result<void>> result;
  // Rung when the frame is through, given up or starts waiting for the
  // worker; one waiter at a time.
  net::Notify changed;
};

struct StdinWriter::State {
  explicit State(child::PipeWriter p) : pipe(std::move(p)) {}
  mutable std::mutex mu;
  std::deque<FrameRef> queue;
  bool closing = false;
  // The frame the pipe is writing; whether it waits for the worker to read;
  // and whether a caller gave up on it.
  FrameRef current;
  bool waiting = false;
  bool stalled = false;
  net::Notify wake;
  child::PipeWriter pipe;
};

namespace {

using Frame = StdinWriter::Frame;
using FrameRef = StdinWriter::FrameRef;

// Under the lock: the frame is through, given up, or waits for the worker
// (its own write does, or one ahead of it does).
bool settled_or_waiting(const StdinWriter::State& state, const Frame& frame) {
  return frame.result || frame.given_up || frame.waiting || (!frame.begun_at && state.waiting);
}

asio::awaitable<void> run_writer(std::shared_ptr<StdinWriter::State> state) {
  for (;;) {
    FrameRef frame;
    bool finish = false;
    {
      std::lock_guard lock(state->mu);
      if (!state->queue.empty()) {
        frame = state->queue.front();
        state->queue.pop_front();
        frame->begun_at = Clock::now();
        state->current = frame;
      } else if (state->closing) {
        finish = true;
      }
    }
    if (finish) break;
    if (!frame) {
      auto woken = state->wake.notified();
      co_await std::move(woken);
      continue;
    }
    // The pipe has no room: this frame and every one behind it wait for the worker.
    auto on_wait = [state, frame] {
      std::deque<FrameRef> behind;
      {
        std::lock_guard lock(state->mu);
        state->waiting = true;
        frame->waiting = true;
        behind = state->queue;
      }
      frame->changed.notify_one();
      for (auto& f : behind) f->changed.notify_one();
    };
    std::optional<Result<void>> made;
    if (frame->make) {
      try {
        frame->bytes = frame->make();
      } catch (const std::exception& e) {
        made = Result<void>(Error(e.what()));
      }
      frame->make = nullptr;
    }
    Result<void> written = ok();
    if (made) {
      written = std::move(*made);
    } else {
      auto writing = state->pipe.write_all(frame->bytes, on_wait);
      written = co_await std::move(writing);
    }
    {
      std::lock_guard lock(state->mu);
      state->current.reset();
      state->waiting = false;
      state->stalled = false;  // the pipe took the frame: the worker reads again
      frame->waiting = false;
      frame->result = std::move(written);
    }
    frame->changed.notify_one();
  }
  state->pipe.close();
}

// Returns once `done` holds for the frame (checked under the lock).
template <class Done>
asio::awaitable<void> until(std::shared_ptr<StdinWriter::State> state, FrameRef frame, Done done) {
  for (;;) {
    {
      std::lock_guard lock(state->mu);
      if (done(*state, *frame)) co_return;
    }
    auto changed = frame->changed.notified();
    co_await std::move(changed);
  }
}

}  // namespace

std::shared_ptr<StdinWriter> StdinWriter::start(const asio::any_io_executor& executor,
                                                child::PipeWriter pipe) {
  auto state = std::make_shared<State>(std::move(pipe));
  std::shared_ptr<StdinWriter> writer(new StdinWriter(state));
  asio::co_spawn(net::own_strand(executor), run_writer(state), asio::detached);
  return writer;
}

StdinWriter::~StdinWriter() {
  close();
}

bool StdinWriter::post(std::string bytes) {
  return hand_over(std::move(bytes)).ok();
}

Result<StdinWriter::FrameRef> StdinWriter::hand_over(std::string bytes) {
  auto frame = std::make_shared<Frame>();
  frame->bytes = std::move(bytes);
  return queue_frame(frame);
}

Result<StdinWriter::FrameRef> StdinWriter::hand_over(std::function<std::string()> make) {
  auto frame = std::make_shared<Frame>();
  frame->make = std::move(make);
  return queue_frame(frame);
}

Result<StdinWriter::FrameRef> StdinWriter::queue_frame(FrameRef frame) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->closing) return Error("worker input closed");
    if (state_->queue.size() >= kStdinQueueCapacity) return Error("worker input queue full");
    state_->queue.push_back(frame);
  }
  state_->wake.notify_one();
  return frame;
}

asio::awaitable<void> StdinWriter::until_through_or_waiting(FrameRef frame, std::chrono::milliseconds bound) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, bound);
  auto settling = until(state_, frame, [](const State& s, const Frame& f) { return settled_or_waiting(s, f); });
  // As a tuple: the timer usually loses, and a cancelled wait must not throw.
  auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto race = std::move(settling) || std::move(expiry);
  (void)co_await std::move(race);
}

asio::awaitable<StdinWriter::Outcome> StdinWriter::wait(FrameRef frame, std::chrono::milliseconds deadline) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, deadline);
  auto through = until(state_, frame, [](const State&, const Frame& f) { return f.result || f.given_up; });
  auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto race = std::move(through) || std::move(expiry);
  (void)co_await std::move(race);
  give_up(frame);
  auto view = look(frame);
  if (view.result) co_return Outcome{std::move(*view.result), false};
  co_return Outcome{Error("timed out"), true};
}

void StdinWriter::give_up(const FrameRef& frame) {
  {
    std::lock_guard lock(state_->mu);
    if (frame->result || frame->given_up) return;
    frame->given_up = true;
    // A frame not begun is withdrawn; while the pipe is inside a write (this
    // frame's or one ahead of it) the input counts as stalled until that is through.
    if (!frame->begun_at) {
      auto it = std::find(state_->queue.begin(), state_->queue.end(), frame);
      if (it != state_->queue.end()) state_->queue.erase(it);
    }
    if (state_->current) state_->stalled = true;
  }
  frame->changed.notify_one();
}

StdinWriter::FrameView StdinWriter::look(const FrameRef& frame) const {
  std::lock_guard lock(state_->mu);
  FrameView view;
  if (frame->result && !frame->given_up) view.result = *frame->result;
  view.given_up = frame->given_up;
  view.waiting = settled_or_waiting(*state_, *frame) && !frame->result && !frame->given_up;
  view.begun_at = frame->begun_at;
  return view;
}

asio::awaitable<StdinWriter::Outcome> StdinWriter::write_within(std::string bytes,
                                                                std::chrono::milliseconds deadline) {
  auto handed = hand_over(std::move(bytes));
  if (!handed.ok()) co_return Outcome{Result<void>(std::move(handed).error()), false};
  auto waiting = wait(std::move(handed).value(), deadline);
  co_return co_await std::move(waiting);
}

asio::awaitable<Result<void>> StdinWriter::write(std::string bytes, std::chrono::milliseconds deadline) {
  auto writing = write_within(std::move(bytes), deadline);
  auto outcome = co_await std::move(writing);
  co_return std::move(outcome.result);
}

void StdinWriter::close() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->closing) return;
    state_->closing = true;
  }
  state_->wake.notify_one();
}

std::size_t StdinWriter::queued() const {
  std::lock_guard lock(state_->mu);
  return state_->queue.size();
}

bool StdinWriter::stalled() const {
  std::lock_guard lock(state_->mu);
  return state_->stalled;
}

}  // namespace atb::worker
