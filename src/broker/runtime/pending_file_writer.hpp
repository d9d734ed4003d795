#pragma once
// The tick's save of the pending deliveries. The text is made on the loop
// (which owns the map) and written by a thread of its own: with thousands of
// pending messages the file is megabytes, rewritten every tick, and the disk
// must not hold up the loop. Each save is the whole list, so a save that the
// thread has not started yet is replaced by the next one.

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "broker/runtime/pending_delivery.hpp"

namespace atb::runtime {

class PendingFileWriter {
 public:
  PendingFileWriter() = default;
  PendingFileWriter(const PendingFileWriter&) = delete;
  PendingFileWriter& operator=(const PendingFileWriter&) = delete;
  ~PendingFileWriter();

  // Serialises `pending` now and hands the text to the writing thread
  // (started on first use). A failed write is logged there as a warning and
  // mended by the next save.
  void save(const std::filesystem::path& path, const PendingDeliveries& pending);
  // Returns once every handed-over text is on disk (or has failed).
  void flush();
  // Drops a text not yet started, waits for the running write and ends the
  // thread; later saves start it again. Shutdown calls this before it deletes
  // the file, so no late write brings the file back.
  void stop();

 private:
  struct Job {
    std::filesystem::path path;
    std::string text;
  };
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::optional<Job> next_;
  bool writing_ = false;
  bool stopping_ = false;
  std::string spare_;  // a written text's buffer, reused by the next save
  std::thread thread_;
};

}  // namespace atb::runtime
