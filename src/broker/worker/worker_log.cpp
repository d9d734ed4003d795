/*
 * Appends worker output to a file kept within a bound by renaming the full one to a ".1" sibling.
 * The file is opened by the first append and closed when its last writer finishes or after a quiet
 * spell; a later append opens it again. Each writer passes its own flag, which makes it count once
 * in writers_. The public methods take the mutex, and the helpers ending in _locked leave that to
 * them.
 */
#include "broker/worker/worker_log.hpp"

#include <unistd.h>

#include <cstdio>

#include <cerrno>

#include "common/child_process.hpp"
#include "common/platform.hpp"

namespace atb::worker {

WorkerLog::WorkerLog(std::string worker, std::filesystem::path path, std::size_t file_bound)
    : worker_(std::move(worker)), path_(std::move(path)), file_bound_(file_bound == 0 ? 1 : file_bound) {}

WorkerLog::~WorkerLog() {
  close_locked();
}

Result<void> WorkerLog::open_locked() {
  if (fd_ >= 0) return ok();
  std::size_t size = 0;
  auto opened = platform::open_regular_for_writing(path_, {.append = true, .size = &size});
  if (!opened.ok()) return std::move(opened).error();
  fd_ = *opened;
  size_ = size;
  return ok();
}

Result<void> WorkerLog::make_room_locked(std::size_t bytes) {
  // With a bound of 100 and 80 bytes written, 30 more would make 110, so the file is rolled first.
  // An empty file takes even an oversized write whole.
  if (size_ == 0 || size_ + bytes <= file_bound_) return ok();
  // The older half goes; the broker owns the folder, and a rename replaces
  // whatever stands at `.1` (a link too) rather than writing through it.
  close_locked();
  std::filesystem::path older = path_;
  older += ".1";
  if (std::rename(path_.c_str(), older.c_str()) != 0) {
    const int err = errno;
    // Kept within its bound all the same: the file starts again.
    ATB_TRY_VOID(open_locked());
    if (::ftruncate(fd_, 0) != 0) return Error(child::os_error_text(err));
    size_ = 0;
    return ok();
  }
  return open_locked();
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
  auto room = make_room_locked(bytes.size());
  if (!room.ok()) return Failure{fd_ < 0, std::move(room).error()};
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing is reported as EIO, so the loop cannot spin.
    if (n <= 0) return Failure{false, Error(child::os_error_text(n < 0 ? errno : EIO))};
    bytes.remove_prefix(static_cast<std::size_t>(n));
    size_ += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

void WorkerLog::quiet(bool& writing) {
  std::lock_guard lock(mutex_);
  if (!writing) return;
  writing = false;
  // The quiet spell starts when the last active writer pauses, not at each pause.
  if (--writers_ == 0) quiet_since_ = std::chrono::steady_clock::now();
}

void WorkerLog::finished(bool& writing) {
  std::lock_guard lock(mutex_);
  if (writing) {
    writing = false;
    --writers_;
  }
  if (writers_ == 0) close_locked();
}

void WorkerLog::close_if_quiet(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration after) {
  std::lock_guard lock(mutex_);
  if (fd_ >= 0 && writers_ == 0 && now - quiet_since_ >= after) close_locked();
}

}  // namespace atb::worker
