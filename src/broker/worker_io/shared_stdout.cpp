/*
 * Writes whole lines to one descriptor: each call fills the shared batch_ and writes it out under
 * the mutex, so the lines of two calls never mix. The first failed write sets broken_, so no later
 * line lands behind a half-written one.
 */
#include "broker/worker_io/shared_stdout.hpp"

#include <unistd.h>

#include <cerrno>

namespace atb::worker_io {

bool SharedStdout::write_lines(const std::vector<std::optional<std::string>>& lines) {
  std::lock_guard lock(mutex_);
  if (broken_) return false;
  batch_.clear();
  for (const auto& line : lines) {
    if (!line) continue;
    batch_ += *line;
    batch_.push_back('\n');
  }
  return write_batch();
}

bool SharedStdout::write_line(const std::optional<std::string>& line) {
  std::lock_guard lock(mutex_);
  if (broken_) return false;
  batch_.clear();
  if (line) {
    batch_ += *line;
    batch_.push_back('\n');
  }
  return write_batch();
}

// Callers hold mutex_. A short write goes on where it stopped: 4 of 10 bytes taken leaves 6.
bool SharedStdout::write_batch() {
  const char* data = batch_.data();
  std::size_t left = batch_.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      broken_ = true;
      return false;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  // A large frame's room is not kept for the small ones that follow.
  if (batch_.capacity() > (1u << 20)) std::string().swap(batch_);
  return true;
}

}  // namespace atb::worker_io
