#pragma once
// One worker's log file, shared by its two output tasks. The file is open
// only while output comes: a task that finds its pipe empty says so, and
// once neither task has written for a while (`close_if_quiet`, from the
// maintenance tick) or both have ended, the file is closed, so a quiet
// worker holds no descriptor for it in the broker. A worker that keeps
// writing keeps it open: its frames come one by one, and an open, a check
// and a close for each cost more than the write.
//
// Bounded: a worker keeps its latest output, at most `file_bound` bytes in
// `<name>.log` and as much again in `<name>.log.1`. A write that would take
// the file past its bound first moves it to `<name>.log.1` (replacing the
// older one) and starts a new file, so a runaway agent cannot fill the disk.
//
// The two tasks run on strands of their own; everything here is under the
// log's mutex.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace atb::worker {

// Each of the two files; a worker keeps the last 64 MiB of its output.
inline constexpr std::size_t kWorkerLogFileBound = 32u * 1024 * 1024;

class WorkerLog {
 public:
  WorkerLog(std::string worker, std::filesystem::path path, std::size_t file_bound = kWorkerLogFileBound);
  ~WorkerLog();
  WorkerLog(const WorkerLog&) = delete;
  WorkerLog& operator=(const WorkerLog&) = delete;

  const std::string& worker() const { return worker_; }
  const std::filesystem::path& path() const { return path_; }

  // Appends every byte, opening the file first when it is closed; marks the
  // calling task as writing. None, or what failed: the open or the write.
  struct Failure {
    bool at_open = false;
    Error error;
  };
  std::optional<Failure> append(bool& writing, std::string_view bytes);
  // The calling task has nothing more to write for now.
  void quiet(bool& writing);
  // The calling task has ended: the file is closed once no task writes.
  void finished(bool& writing);
  // Closes the file when no task has written to it since `now - after`.
  void close_if_quiet(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration after);

 private:
  Result<void> open_locked();
  void close_locked();
  Result<void> make_room_locked(std::size_t bytes);

  const std::string worker_;
  const std::filesystem::path path_;
  const std::size_t file_bound_;
  std::mutex mutex_;
  int fd_ = -1;
  std::size_t size_ = 0;  // of the open file
  int writers_ = 0;  // tasks marked as writing
  std::chrono::steady_clock::time_point quiet_since_{};  // when the last writer said so
};

}  // namespace atb::worker
