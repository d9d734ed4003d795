/*
 * Carries finished lines from the logging threads to standard error or a daily file. push puts a
 * line in a bounded queue, and one thread takes the queued lines out in batches and hands them to
 * the target in order. The mutex guards the queue and the stopping and busy flags, but is not held
 * while the target writes. The targets have no lock of their own and rely on being called from
 * that single thread.
 */
#include "broker/logging/log_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <ctime>

#include "common/platform.hpp"

namespace atb::logging {

void StderrTarget::write_line(const std::string& line) {
  size_t done = 0;
  while (done < line.size()) {
    // A write may take only part of the line, so the rest is sent again from where it stopped. On
    // an error the rest of the line is given up.
    ssize_t n = ::write(2, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Touches no disk: folder and file are created by the first write_line.
std::unique_ptr<DailyFileTarget> DailyFileTarget::open(std::filesystem::path folder, std::string prefix) {
  return std::unique_ptr<DailyFileTarget>(new DailyFileTarget(std::move(folder), std::move(prefix)));
}

DailyFileTarget::~DailyFileTarget() {
  if (file_ != nullptr) std::fclose(file_);
}

std::string DailyFileTarget::file_name_for(const std::string& prefix,
                                           std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  // The day is counted in UTC, like the time stamps in the lines, so a new file begins at midnight
  // UTC.
  gmtime_r(&t, &tm);
  return fmt::format("{}.{:04}-{:02}-{:02}", prefix, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

bool DailyFileTarget::roll_to(const std::string& name) {
  if (name == refused_name_) return false;
  // The name is marked as refused before the attempt and cleared only on success. Whichever step
  // fails, the same day's file is not tried again for every line.
  refused_name_ = name;
  if (!platform::create_private_directories(folder_).ok()) return false;
  // Logs hold what agents and peers said: readable by the user only.
  auto opened = platform::open_regular_for_writing(folder_ / name, {.append = true});
  if (!opened.ok()) return false;
  int fd = *opened;
  ::fchmod(fd, 0600);
  std::FILE* next = ::fdopen(fd, "a");
  if (next == nullptr) {
    ::close(fd);
    return false;
  }
  refused_name_.clear();
  // The old file is closed only once the new one is open, so a failed change of day leaves a
  // usable file behind.
  if (file_ != nullptr) std::fclose(file_);
  file_ = next;
  current_name_ = name;
  return true;
}

void DailyFileTarget::write_line(const std::string& line) {
  std::string name = file_name_for(prefix_, std::chrono::system_clock::now());
  // When the new day's file cannot be opened, lines go on into the previous one; they are dropped
  // only if no file was ever opened.
  if (name != current_name_ && !roll_to(name) && file_ == nullptr) return;
  std::fwrite(line.data(), 1, line.size(), file_);
  // Hands each line to the system at once, so that it does not linger in the stdio buffer.
  std::fflush(file_);
}

AsyncLineWriter::AsyncLineWriter(std::unique_ptr<LineTarget> target) : target_(std::move(target)) {
  thread_ = std::thread([this] { run(); });
}

// Lines already queued are still written: the thread leaves its loop only when the queue is empty,
// and the join waits for that.
AsyncLineWriter::~AsyncLineWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void AsyncLineWriter::push(std::string line) {
  {
    std::lock_guard lock(mutex_);
    // A line that finds the queue full is dropped without notice, so a slow disk does not hold up
    // the thread that logs.
    if (queue_.size() >= kCapacity || stopping_) return;
    queue_.push_back(std::move(line));
  }
  wake_.notify_one();
}

void AsyncLineWriter::flush() {
  std::unique_lock lock(mutex_);
  // An empty queue is not enough, because run takes lines out before writing them; busy_ covers
  // the batch still in hand.
  drained_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void AsyncLineWriter::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty() && stopping_) break;
    std::deque<std::string> batch;
    // Taking the whole queue in one swap lets push go on while the batch is written without the
    // lock.
    batch.swap(queue_);
    busy_ = true;
    lock.unlock();
    for (const auto& line : batch) target_->write_line(line);
    lock.lock();
    busy_ = false;
    drained_.notify_all();
  }
}

}  // namespace atb::logging
