#pragma once
// Standard output shared by a worker's threads, written by whichever thread
// has frames: each call writes its lines at once, under one lock, so lines
// never interleave and go out in the order the calls took the lock. No
// thread of its own, so a frame costs no hand-over to a writer. A write that
// fails ends the writing: what comes later is dropped, as a writer task that
// has ended would drop it.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace atb::worker_io {

class SharedStdout {
 public:
  explicit SharedStdout(int fd = 1) : fd_(fd) {}

  // Writes each line with its line feed, in order; none (a frame that could
  // not be encoded) is passed over. False once writing has failed.
  bool write_lines(const std::vector<std::optional<std::string>>& lines);
  bool write_line(const std::optional<std::string>& line);

 private:
  bool write_batch();  // under mutex_

  int fd_;
  std::mutex mutex_;
  std::string batch_;   // under mutex_
  bool broken_ = false;  // under mutex_
};

}  // namespace atb::worker_io
