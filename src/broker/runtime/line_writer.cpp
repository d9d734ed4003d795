/*
 * Lines accepted from coroutines pass through a bounded channel to a detached thread, which adds
 * the line feed and writes them to the descriptor. The writer, the thread and a write in progress
 * share one state block by shared_ptr, so it lasts until the last of them lets go. The thread
 * sleeps on the condition variable while the channel is empty and ends when the channel closes or
 * a write fails. Draining compares the counts of lines accepted and written.
 */
#include "broker/runtime/line_writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "net/channel.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::runtime {

struct LineWriter::Shared {
  std::optional<net::Sender<std::string>> tx;
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;         // the queue may have something for the thread
  bool ended = false;         // the thread has stopped
  std::uint64_t queued = 0;   // lines accepted by the queue
  std::uint64_t written = 0;  // lines written out (or dropped after the end)
};

namespace {

bool write_all(int fd, const std::string& text) {
  size_t done = 0;
  // One call may take only part of the text: if 6 of 10 bytes are taken, the next call offers the
  // last 4.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void drain_loop(std::shared_ptr<LineWriter::Shared> s, net::Receiver<std::string> rx, int fd) {
  for (;;) {
    auto taken = rx.try_recv();
    if (taken.value) {
      taken.value->push_back('\n');
      bool ok = write_all(fd, *taken.value);
      std::lock_guard lock(s->mu);
      ++s->written;
      s->cv.notify_all();
      if (!ok) break;
      continue;
    }
    if (taken.closed) break;
    {
      // Cleared before the callback is registered, so that a wake arriving at once is not wiped
      // out. The lock is released first because the callback takes it too.
      std::lock_guard lock(s->mu);
      s->ready = false;
    }
    rx.on_ready([s] {
      std::lock_guard lock(s->mu);
      s->ready = true;
      s->cv.notify_all();
    });
    std::unique_lock lock(s->mu);
    s->cv.wait(lock, [&] { return s->ready; });
  }
  rx.close();
  std::lock_guard lock(s->mu);
  s->ended = true;
  s->cv.notify_all();
}

}  // namespace

LineWriter::LineWriter(int fd, std::size_t capacity) : shared_(std::make_shared<Shared>()) {
  auto channel = net::make_channel<std::string>(capacity);
  shared_->tx.emplace(std::move(channel.sender));
  std::thread(drain_loop, shared_, std::move(channel.receiver), fd).detach();
}

LineWriter::~LineWriter() {
  // The thread sees the channel closed once the sender is gone.
  shared_->tx.reset();
}

boost::asio::awaitable<bool> LineWriter::write(std::string line) {
  // Keeps the state alive while the send waits, even if the writer is destroyed meanwhile.
  auto s = shared_;
  if (!s->tx) co_return false;
  net::Sender<std::string> tx = *s->tx;
  auto sending = tx.send(std::move(line));
  bool sent = co_await std::move(sending);
  if (sent) {
    std::lock_guard lock(s->mu);
    ++s->queued;
  }
  co_return sent;
}

bool LineWriter::drain(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(shared_->mu);
  // Fixed at entry, so lines queued later do not lengthen the wait.
  std::uint64_t target = shared_->queued;
  return shared_->cv.wait_until(lock, deadline, [&] {
    return shared_->written >= target || shared_->ended;
  }) && shared_->written >= target;
}

bool LineWriter::ended() const {
  std::lock_guard lock(shared_->mu);
  return shared_->ended;
}

}  // namespace atb::runtime
