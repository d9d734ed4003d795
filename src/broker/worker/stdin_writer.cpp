// g++ 12 misreads the coroutine frame allocator of Asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "broker/worker/stdin_writer.hpp"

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
#include "net/oneshot.hpp"
#include "net/strand.hpp"

namespace atb::worker {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {
struct Entry {
  std::string bytes;
  bool begun = false;
  net::OneShotSender<Result<void>> done;
};
}  // namespace

struct StdinWriter::State {
  explicit State(child::PipeWriter p) : pipe(std::move(p)) {}
  mutable std::mutex mu;
  std::deque<std::shared_ptr<Entry>> queue;
  bool closing = false;
  // The writer is inside a pipe write; and a caller gave up during it.
  bool writing = false;
  bool stalled = false;
  net::Notify wake;
  child::PipeWriter pipe;
};

namespace {

asio::awaitable<void> run_writer(std::shared_ptr<StdinWriter::State> state) {
  for (;;) {
    std::shared_ptr<Entry> entry;
    bool finish = false;
    {
      std::lock_guard lock(state->mu);
      if (!state->queue.empty()) {
        entry = state->queue.front();
        state->queue.pop_front();
        entry->begun = true;
        state->writing = true;
      } else if (state->closing) {
        finish = true;
      }
    }
    if (finish) break;
    if (!entry) {
      auto woken = state->wake.notified();
      co_await std::move(woken);
      continue;
    }
    auto writing = state->pipe.write_all(entry->bytes);
    Result<void> written = co_await std::move(writing);
    {
      std::lock_guard lock(state->mu);
      state->writing = false;
      state->stalled = false;  // the pipe took the frame: the worker reads again
    }
    entry->done.send(std::move(written));
  }
  state->pipe.close();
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
  auto entry = std::make_shared<Entry>();
  entry->bytes = std::move(bytes);
  {
    std::lock_guard lock(state_->mu);
    if (state_->closing || state_->queue.size() >= kStdinQueueCapacity) return false;
    state_->queue.push_back(entry);
  }
  state_->wake.notify_one();
  return true;
}

asio::awaitable<StdinWriter::Outcome> StdinWriter::write_within(std::string bytes,
                                                                std::chrono::milliseconds deadline) {
  auto shot = net::make_oneshot<Result<void>>();
  auto entry = std::make_shared<Entry>();
  entry->bytes = std::move(bytes);
  entry->done = std::move(shot.sender);
  {
    std::lock_guard lock(state_->mu);
    if (state_->closing) co_return Outcome{Error("worker input closed"), false};
    if (state_->queue.size() >= kStdinQueueCapacity)
      co_return Outcome{Error("worker input queue full"), false};
    state_->queue.push_back(entry);
  }
  state_->wake.notify_one();

  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, deadline);
  auto waiting = shot.receiver.wait();
  auto expiry = timer.async_wait(asio::use_awaitable);
  auto both = std::move(waiting) || std::move(expiry);
  auto outcome = co_await std::move(both);
  if (outcome.index() == 0) {
    auto& got = std::get<0>(outcome);
    if (!got) co_return Outcome{Error("worker input closed"), false};
    co_return Outcome{std::move(*got), false};
  }
  {
    // Given up: a frame not yet begun is withdrawn; a begun one is finished
    // by the writer, and until it is the input counts as stalled.
    std::lock_guard lock(state_->mu);
    if (!entry->begun) {
      auto it = std::find(state_->queue.begin(), state_->queue.end(), entry);
      if (it != state_->queue.end()) state_->queue.erase(it);
    }
    if (state_->writing) state_->stalled = true;
  }
  co_return Outcome{Error("timed out"), true};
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
