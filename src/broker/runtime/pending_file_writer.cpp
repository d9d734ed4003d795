/*
 * Writes the newest text of the pending deliveries to disk on a thread of its own. save() and
 * run() meet in next_, a single slot under mutex_: save() fills or replaces it, run() empties it
 * and writes with the lock released. Written buffers travel back through spare_ to be filled
 * again.
 */
#include "broker/runtime/pending_file_writer.hpp"

#include "broker/runtime/pending_file.hpp"
#include "common/log.hpp"

namespace atb::runtime {

namespace {
constexpr std::string_view kTarget = "trellan_broker::runtime::maintenance";
// A drained queue gives its room back rather than holding its peak.
void trim(std::string& buffer) {
  // Both limits must be passed, 1 MiB and four times the text: a 9 MiB buffer holding 2 MiB is
  // freed, one holding 3 MiB is kept.
  if (buffer.capacity() > (std::size_t{1} << 20) && buffer.capacity() > 4 * buffer.size()) {
    buffer.clear();
    buffer.shrink_to_fit();
  }
}
}  // namespace

// The last text handed over still reaches the disk.
PendingFileWriter::~PendingFileWriter() {
  // flush() must come first, as stop() drops a text not yet started.
  flush();
  stop();
}

void PendingFileWriter::save(const std::filesystem::path& path, const PendingDeliveries& pending) {
  std::string text;
  {
    std::lock_guard lock(mutex_);
    text.swap(spare_);
  }
  pending_file_text(pending, text);
  std::lock_guard lock(mutex_);
  if (next_) {
    spare_.swap(next_->text);  // the older text was never started: it is replaced
    next_->path = path;
    next_->text = std::move(text);
  } else {
    next_ = Job{path, std::move(text)};
  }
  stopping_ = false;
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  wake_.notify_one();
}

void PendingFileWriter::flush() {
  std::unique_lock lock(mutex_);
  // Both are asked because next_ is already empty while its text is being written.
  idle_.wait(lock, [&] { return !next_ && !writing_; });
}

void PendingFileWriter::stop() {
  {
    std::lock_guard lock(mutex_);
    next_.reset();
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void PendingFileWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return next_ || stopping_; });
    if (stopping_) break;
    Job job = std::move(*next_);
    next_.reset();
    writing_ = true;
    lock.unlock();
    auto written = write_pending_file(job.path, job.text);
    if (!written.ok())
      log::warn(kTarget, "failed to persist pending deliveries",
                {log::field("path", job.path.string()), log::field("error", written.error().chain_text())});
    trim(job.text);
    lock.lock();
    writing_ = false;
    if (spare_.capacity() < job.text.capacity()) spare_.swap(job.text);
    idle_.notify_all();
  }
  writing_ = false;
  idle_.notify_all();
}

}  // namespace atb::runtime
