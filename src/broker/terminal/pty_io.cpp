#include "broker/terminal/pty_io.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "broker/terminal/screen_echo.hpp"

namespace atb::terminal::detail {

namespace {

Error os_error(int err) {
  return Error(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
}

// The write half: one request in hand at a time, written as far as the
// terminal takes it without waiting.
class WriteSide {
 public:
  explicit WriteSide(Receiver<PtyWriteRequest> queue) : queue_(std::move(queue)) {}

  // Takes and writes queued requests until the terminal is full, the queue
  // is empty, or writing has ended.
  void pump(int fd) {
    while (open_) {
      if (!current_) {
        std::optional<PtyWriteRequest> next;
        auto status = queue_.try_recv(next);
        if (status == RecvStatus::Empty) return;
        if (status == RecvStatus::Closed) {
          open_ = false;  // every sender is gone
          return;
        }
        current_ = std::move(next);
        written_ = 0;
      }
      const std::string& bytes = current_->bytes;
      if (written_ == bytes.size()) {
        if (current_->ack) current_->ack.try_send(Result<void>());
        current_.reset();
        continue;
      }
      ssize_t n = ::write(fd, bytes.data() + written_, bytes.size() - written_);
      if (n >= 0) {
        written_ += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;  // until the terminal has room
      fail(os_error(errno));
    }
  }

  // The terminal hung up or polling failed while a write waited for room.
  void fail(Error error) {
    open_ = false;
    Sender<Result<void>> failed_ack;
    if (current_) failed_ack = std::move(current_->ack);
    current_.reset();
    // Requests still queued are dropped; their waiters learn that writing has ended.
    queue_.reset();
    if (failed_ack) failed_ack.try_send(Result<void>(std::move(error)));
  }

  bool waits_for_room() const { return open_ && current_.has_value(); }
  bool open() const { return open_; }

 private:
  Receiver<PtyWriteRequest> queue_;
  std::optional<PtyWriteRequest> current_;
  size_t written_ = 0;
  bool open_ = true;
};

// Hands a pass of reads to the parser; false once nobody takes output.
bool hand_over(PtyInbox& inbox, std::string_view bytes, bool ended, bool& paused) {
  bool wake = false;
  {
    std::lock_guard lock(inbox.mutex);
    if (inbox.parser_gone) return false;
    inbox.bytes.append(bytes);
    if (ended) inbox.ended = true;
    if (inbox.bytes.size() >= kPtyInboxBytes) paused = inbox.reading_paused = true;
    wake = inbox.parser_waiting;
  }
  if (wake) inbox.ready.notify_one();
  return true;
}

}  // namespace

std::shared_ptr<IoWakeup> IoWakeup::create() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return nullptr;
  return std::shared_ptr<IoWakeup>(new IoWakeup(fd));
}

IoWakeup::~IoWakeup() {
  ::close(fd_);
}

void IoWakeup::ring() {
  const uint64_t one = 1;
  (void)!::write(fd_, &one, sizeof one);
}

void IoWakeup::clear() {
  uint64_t rings = 0;
  (void)!::read(fd_, &rings, sizeof rings);
}

void pty_io_loop(int fd, std::shared_ptr<PtyInbox> inbox, Receiver<PtyWriteRequest> queue,
                 std::shared_ptr<IoWakeup> wakeup) {
  WriteSide writes(std::move(queue));
  bool reading = inbox != nullptr;
  bool paused = false;
  std::vector<char> buffer(reading ? kPtyReadPassBytes : 0);
  for (;;) {
    if (reading) {
      // The parser may have made room, or gone.
      std::lock_guard lock(inbox->mutex);
      paused = inbox->reading_paused;
      if (inbox->parser_gone) reading = false;
    }
    writes.pump(fd);
    if (!reading && !writes.open()) break;

    const bool can_read = reading && !paused;
    short events = 0;
    if (can_read) events |= POLLIN;
    if (writes.waits_for_room()) events |= POLLOUT;
    pollfd fds[2] = {{wakeup ? wakeup->fd() : -1, POLLIN, 0}, {events ? fd : -1, events, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      if (reading) hand_over(*inbox, {}, true, paused);
      reading = false;
      writes.fail(os_error(err));
      continue;
    }
    if (fds[0].revents & POLLIN) wakeup->clear();
    const short got = fds[1].revents;
    constexpr short kHungUp = POLLHUP | POLLERR | POLLNVAL;
    if (!can_read) {
      // Nothing is read now, and the terminal will never take the write.
      if ((got & POLLOUT) == 0 && (got & kHungUp) && writes.waits_for_room()) writes.fail(os_error(EIO));
      continue;
    }
    if ((got & (POLLIN | kHungUp)) == 0) continue;
    // What the terminal holds now, in one pass of reads.
    size_t have = 0;
    bool ended = false;
    while (have < buffer.size()) {
      ssize_t n = ::read(fd, buffer.data() + have, buffer.size() - have);
      if (n > 0) {
        have += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      ended = true;  // the end, or the terminal hung up
      break;
    }
    if (have == 0 && !ended) continue;
    if (!hand_over(*inbox, std::string_view(buffer.data(), have), ended, paused) || ended) reading = false;
  }
  ::close(fd);
}

void pty_parse_loop(std::shared_ptr<PtyInbox> inbox, std::shared_ptr<PtyScreen> screen, Sender<std::string> output) {
  std::string taken;
  std::vector<std::string> parsed;
  for (;;) {
    bool ended = false;
    bool resume_reading = false;
    {
      std::unique_lock lock(inbox->mutex);
      while (inbox->bytes.empty() && !inbox->ended) {
        inbox->parser_waiting = true;
        inbox->ready.wait(lock);
        inbox->parser_waiting = false;
      }
      taken.clear();
      taken.swap(inbox->bytes);
      ended = inbox->ended;
      resume_reading = inbox->reading_paused;
      inbox->reading_paused = false;
    }
    if (resume_reading && inbox->wakeup) inbox->wakeup->ring();
    // The chunks of what was taken are on the screen before any is passed
    // on, then passed on together: the receiver is woken once for them, not
    // once for each (what was taken is at most an inbox and a pass of reads).
    // The screen lock is let go between chunks, for readers of the screen.
    for (size_t at = 0; at < taken.size(); at += kReadChunkBytes) {
      std::string chunk = taken.substr(at, kReadChunkBytes);
      {
        std::lock_guard parser_lock(screen->parser_mutex);
        std::lock_guard screen_lock(screen->screen_mutex);
        screen->emulator.feed(chunk);
        track_bracketed_paste(screen->bracketed_paste, screen->paste_mode_tail, chunk);
      }
      parsed.push_back(std::move(chunk));
    }
    if (!parsed.empty() && !output.send_all(parsed)) {
      {
        std::lock_guard lock(inbox->mutex);
        inbox->parser_gone = true;
        inbox->bytes.clear();
      }
      if (inbox->wakeup) inbox->wakeup->ring();
      return;
    }
    // `ended` was read with the last bytes taken: nothing more will come.
    if (ended) return;
  }
}

}  // namespace atb::terminal::detail
