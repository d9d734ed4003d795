#include "broker/worker/worker_log.hpp"

#include <unistd.h>

#include <cerrno>

#include "common/child_process.hpp"
#include "common/platform.hpp"

namespace atb::worker {

WorkerLog::WorkerLog(std::string worker, std::filesystem::path path)
    : worker_(std::move(worker)), path_(std::move(path)) {}

WorkerLog::~WorkerLog() {
  close_locked();
}

Result<void> WorkerLog::open_locked() {
  if (fd_ >= 0) return ok();
  auto opened = platform::open_regular_for_writing(path_, {.append = true});
  if (!opened.ok()) return std::move(opened).error();
  fd_ = *opened;
  return ok();
}

void WorkerLog::close_locked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::optional<WorkerLog::Failure> WorkerLog::append(bool& writing, std::string_view bytes) {
  std::lock_guard lock(mutex_);
  if (!writing) {
    writing = true;
    ++writers_;
  }
  auto opened = open_locked();
  if (!opened.ok()) return Failure{true, std::move(opened).error()};
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Failure{false, Error(child::os_error_text(n < 0 ? errno : EIO))};
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

void WorkerLog::quiet(bool& writing) {
  std::lock_guard lock(mutex_);
  if (!writing) return;
  writing = false;
  if (--writers_ == 0) close_locked();
}

}  // namespace atb::worker
