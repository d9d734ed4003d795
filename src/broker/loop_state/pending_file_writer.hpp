#pragma once
// The tick's save of the pending deliveries, kept off the loop. With a large
// backlog the file is tens of megabytes: making its text and writing it on
// the loop held every other source up for seconds.
//
// Who owns what:
// - the loop's strand (the only caller of save, flush and stop) owns the
//   last snapshot handed over and the shared copy of each message it holds;
// - the writing thread owns the text it makes and writes;
// - `mutex_` guards the hand-over between them (next job, writing, stopping)
//   and the failure flag.
// A snapshot is immutable once handed over: a list of small per-entry fields
// with a shared pointer to each message: the record's own immutable copy
// (made once when the record is made; a record without one, such as one
// loaded from the file, is copied once when first seen), not a copy at every save. A save whose table is the same
// as the last one hands nothing over; a newer snapshot replaces one the
// thread has not started yet. The writing thread keeps the text of each
// large message it has written while the message stays pending, so a
// backlog's rewrites escape its bodies once, not at every change of a count.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "broker/loop_state/pending_delivery.hpp"

namespace atb::runtime {

class PendingFileWriter {
 public:
  PendingFileWriter() = default;
  PendingFileWriter(const PendingFileWriter&) = delete;
  PendingFileWriter& operator=(const PendingFileWriter&) = delete;
  ~PendingFileWriter();

  // When `pending` differs from the table last handed over (or the last
  // write failed, or `path` changed), hands a snapshot of it to the writing
  // thread (started on first use). The thread makes the file's text and
  // writes it; a failure is logged there as a warning and the next save
  // hands the table over again. Returns whether it handed one over.
  bool save(const std::filesystem::path& path, const PendingDeliveries& pending);
  // Returns once every handed-over snapshot is on disk (or has failed).
  void flush();
  // Drops a snapshot not yet started, waits for the running write and ends
  // the thread; the next save hands its table over whatever it holds.
  // Shutdown calls this before it deletes the file, so no late write brings
  // the file back.
  void stop();

 private:
  struct Entry {
    std::string id;
    std::string worker_name;
    std::shared_ptr<const protocol::TrellanDelivery> delivery;
    std::uint32_t attempts = 0;
    std::uint64_t queued_at_ms = 0;
    std::optional<std::string> last_error;
  };
  using Snapshot = std::vector<Entry>;
  struct Job {
    std::filesystem::path path;
    std::shared_ptr<const Snapshot> snapshot;
  };

  // The writing thread's: the text of each large message written last time,
  // by the message it was made from (held, so the key stays its own).
  struct KeptText {
    std::shared_ptr<const protocol::TrellanDelivery> delivery;
    std::string text;
  };
  using KeptTexts = std::unordered_map<const protocol::TrellanDelivery*, KeptText>;

  bool same_as_last(const PendingDeliveries& pending) const;
  std::shared_ptr<const Snapshot> snapshot_of(const PendingDeliveries& pending) const;
  void run();

  // The loop's.
  std::shared_ptr<const Snapshot> last_;
  std::filesystem::path last_path_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::optional<Job> next_;
  bool writing_ = false;
  bool stopping_ = false;
  bool failed_ = false;  // the last write failed: the next save hands over again
  std::thread thread_;
};

}  // namespace atb::runtime
