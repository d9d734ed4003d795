#pragma once
// The two threads behind a pty session. The I/O thread alone touches the
// terminal: one poll serves its output (read as it comes, in as few reads as
// the terminal allows) and the ordered write queue (written as the terminal
// takes it), so neither waits for the other. What it reads goes to the
// parser thread through a bounded inbox; the parser feeds it to the emulator
// (and the paste mode beside it) and only then passes it on, so whoever
// receives a chunk finds it on the screen already. Reading never waits for
// the parser, nor writing for either: a full inbox only pauses reading.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "broker/terminal/channel.hpp"
#include "broker/terminal/pty_session.hpp"

namespace atb::terminal::detail {

// Read and not yet parsed, at most this much; reading pauses beyond it.
inline constexpr size_t kPtyInboxBytes = 256 * 1024;
// The most one pass of reads takes before handing it over.
inline constexpr size_t kPtyReadPassBytes = 64 * 1024;

// An event descriptor that wakes the I/O thread's poll; rung from any thread.
class IoWakeup {
 public:
  static std::shared_ptr<IoWakeup> create();  // null when none can be had
  ~IoWakeup();
  IoWakeup(const IoWakeup&) = delete;
  IoWakeup& operator=(const IoWakeup&) = delete;
  void ring();
  void clear();
  int fd() const { return fd_; }

 private:
  explicit IoWakeup(int fd) : fd_(fd) {}
  int fd_;
};

// Bytes on their way from the I/O thread to the parser (under `mutex`).
struct PtyInbox {
  std::mutex mutex;
  std::condition_variable ready;
  std::string bytes;
  bool ended = false;           // the terminal's output has ended
  bool parser_waiting = false;  // the parser sleeps on `ready`
  bool reading_paused = false;  // the I/O thread waits for room
  bool parser_gone = false;     // nobody takes output any more
  std::shared_ptr<IoWakeup> wakeup;
};

// The I/O thread's body. Reads `fd` into `inbox` until the terminal's output
// ends (no inbox: writes only), and drains `queue` into `fd` until every
// sender is gone or a write fails; then closes `fd`. A failed write drops
// what is still queued and answers the failed request last, so a write its
// caller makes next is refused at once.
void pty_io_loop(int fd, std::shared_ptr<PtyInbox> inbox, Receiver<PtyWriteRequest> queue,
                 std::shared_ptr<IoWakeup> wakeup);

// The parser thread's body: feeds what the I/O thread read to the screen and
// passes it on in chunks of at most kReadChunkBytes; closes `output` (by
// dropping it) once the terminal's output has ended and all is passed on.
void pty_parse_loop(std::shared_ptr<PtyInbox> inbox, std::shared_ptr<PtyScreen> screen, Sender<std::string> output);

}  // namespace atb::terminal::detail
