#pragma once
// Where log lines end up, and the background thread that writes them so that
// no task waits for the disk or the console.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace atb::logging {

class LineTarget {
 public:
  virtual ~LineTarget() = default;
  virtual void write_line(const std::string& line) = 0;
};

class StderrTarget final : public LineTarget {
 public:
  void write_line(const std::string& line) override;
};

// "<prefix>.<YYYY-MM-DD>" in `folder`, the UTC day of each write; appended to, never pruned.
// The folder (0700) and the file (0600) are made by the first line, so a run
// that logs nothing leaves nothing behind. A link or anything but a regular
// file in the file's place is refused: its lines are dropped.
class DailyFileTarget final : public LineTarget {
 public:
  static std::unique_ptr<DailyFileTarget> open(std::filesystem::path folder, std::string prefix);
  ~DailyFileTarget() override;
  void write_line(const std::string& line) override;

  static std::string file_name_for(const std::string& prefix, std::chrono::system_clock::time_point when);

 private:
  DailyFileTarget(std::filesystem::path folder, std::string prefix)
      : folder_(std::move(folder)), prefix_(std::move(prefix)) {}
  bool roll_to(const std::string& name);

  std::filesystem::path folder_;
  std::string prefix_;
  std::string current_name_;
  std::string refused_name_;  // the day's file could not be opened: not tried again
  std::FILE* file_ = nullptr;
};

// Queues lines for one background thread; drops lines while the queue is full.
class AsyncLineWriter {
 public:
  static constexpr size_t kCapacity = 128000;

  explicit AsyncLineWriter(std::unique_ptr<LineTarget> target);
  ~AsyncLineWriter();
  AsyncLineWriter(const AsyncLineWriter&) = delete;
  AsyncLineWriter& operator=(const AsyncLineWriter&) = delete;

  void push(std::string line);
  // Waits until every queued line is written (tests use this).
  void flush();

 private:
  void run();

  std::unique_ptr<LineTarget> target_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<std::string> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace atb::logging
