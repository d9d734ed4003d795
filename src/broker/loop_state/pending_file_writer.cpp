#include "broker/loop_state/pending_file_writer.hpp"

#include <utility>

#include "broker/loop_state/pending_file.hpp"
#include "broker/types/pending_delivery.hpp"
#include "common/log.hpp"

namespace atb::runtime {

namespace {
constexpr std::string_view kTarget = "trellan_broker::runtime::maintenance";
// A drained queue gives its room back rather than holding its peak.
void trim(std::string& buffer) {
  if (buffer.capacity() > (std::size_t{1} << 20) && buffer.capacity() > 4 * buffer.size()) {
    buffer.clear();
    buffer.shrink_to_fit();
  }
}
// A message this large is worth keeping as text between saves.
constexpr std::size_t kKeepTextFromBytes = 16 * 1024;
}  // namespace

// The last snapshot handed over still reaches the disk.
PendingFileWriter::~PendingFileWriter() {
  flush();
  stop();
}

// A record's message never changes while it is in the table (a new message
// is a new delivery id), so only the small fields are compared.
bool PendingFileWriter::same_as_last(const PendingDeliveries& pending) const {
  if (!last_ || last_->size() != pending.size()) return false;
  auto entry = last_->begin();
  for (const auto& [id, record] : pending) {
    const Entry& e = *entry++;
    if (e.id != id || e.attempts != record.attempts || e.queued_at_ms != record.queued_at_ms ||
        e.worker_name != record.worker_name || e.last_error != record.last_error)
      return false;
  }
  return true;
}

// Both lists are in the table's order, so one walk finds the messages that
// the last snapshot already shares.
std::shared_ptr<const PendingFileWriter::Snapshot> PendingFileWriter::snapshot_of(
    const PendingDeliveries& pending) const {
  auto out = std::make_shared<Snapshot>();
  out->reserve(pending.size());
  Snapshot::const_iterator known{}, known_end{};
  if (last_) {
    known = last_->begin();
    known_end = last_->end();
  }
  for (const auto& [id, record] : pending) {
    while (known != known_end && known->id < id) ++known;
    auto delivery = known != known_end && known->id == id ? known->delivery
                    : record.shared                        ? record.shared
                                                           : std::make_shared<const protocol::TrellanDelivery>(record.delivery);
    out->push_back(
        Entry{id, record.worker_name, std::move(delivery), record.attempts, record.queued_at_ms, record.last_error});
  }
  return out;
}

bool PendingFileWriter::save(const std::filesystem::path& path, const PendingDeliveries& pending) {
  bool failed = false;
  {
    std::lock_guard lock(mutex_);
    failed = std::exchange(failed_, false);
  }
  if (!failed && path == last_path_ && same_as_last(pending)) return false;
  last_ = snapshot_of(pending);
  last_path_ = path;
  std::lock_guard lock(mutex_);
  next_ = Job{path, last_};  // an older job not yet started is replaced
  stopping_ = false;
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  wake_.notify_one();
  return true;
}

void PendingFileWriter::flush() {
  std::unique_lock lock(mutex_);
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
  last_.reset();
  last_path_.clear();
}

// The writing thread: the file's text is made here, in a buffer reused from
// one write to the next.
void PendingFileWriter::run() {
  std::string text;
  KeptTexts kept;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return next_ || stopping_; });
    if (stopping_) break;
    Job job = std::move(*next_);
    next_.reset();
    writing_ = true;
    lock.unlock();
    KeptTexts still_kept;
    std::vector<types::PendingDeliveryEntryRef> entries;
    entries.reserve(job.snapshot->size());
    for (const auto& e : *job.snapshot) {
      const std::string* delivery_text = nullptr;
      if (e.delivery->body.size() >= kKeepTextFromBytes) {
        auto here = still_kept.find(e.delivery.get());
        if (here == still_kept.end()) {
          auto found = kept.find(e.delivery.get());
          KeptText keep = found != kept.end()
                              ? std::move(found->second)
                              : KeptText{e.delivery, types::pending_delivery_value_text(*e.delivery)};
          here = still_kept.emplace(e.delivery.get(), std::move(keep)).first;
        }
        // The map's nodes stay put, so the text's address holds until the write ends.
        delivery_text = &here->second.text;
      }
      entries.push_back({e.worker_name, *e.delivery, e.attempts, e.queued_at_ms, e.last_error, delivery_text});
    }
    types::write_pending_deliveries_text(entries, text);
    entries.clear();
    kept = std::move(still_kept);  // the messages no longer pending let go
    auto written = write_pending_file(job.path, text);
    if (!written.ok())
      log::warn(kTarget, "failed to persist pending deliveries",
                {log::field("path", job.path.string()), log::field("error", written.error().chain_text())});
    trim(text);
    job.snapshot.reset();
    lock.lock();
    writing_ = false;
    failed_ = !written.ok();
    idle_.notify_all();
  }
  writing_ = false;
  idle_.notify_all();
}

}  // namespace atb::runtime
