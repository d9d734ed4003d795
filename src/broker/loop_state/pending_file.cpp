/*
 * Converts the table of pending deliveries to file text and back. A save runs pending_file_text
 * and then write_pending_file, which a caller may also run separately. Queue places are not
 * stored: entries are written in queue order, and loading hands out new places in the order read,
 * so the queue keeps its order across a restart.
 */
#include "broker/loop_state/pending_file.hpp"

#include "broker/loop_state/pending_order.hpp"
#include "broker/loop_state/runtime_utils.hpp"
#include "broker/loop_state/state_file.hpp"
#include "broker/loop_state/temp_file.hpp"
#include "broker/types/pending_delivery.hpp"
#include "common/file_bounds.hpp"
#include "common/read_file.hpp"
#include "common/platform.hpp"

namespace atb::runtime {

PendingDeliveries load_pending_deliveries(const std::filesystem::path& path) {
  PendingDeliveries out;
  // The broker's own folder: a link, a FIFO or a device in the file's place,
  // or a file beyond its bound, is refused at once and kept aside like
  // content that does not parse.
  auto read = platform::read_outside_file(path, {file_bounds::kPendingFile});
  if (!read.ok()) {
    move_corrupt_file_aside(path, read.error().chain_text());
    return out;
  }
  if (!*read) return out;
  std::string text = std::move(**read);
  auto parsed = types::pending_deliveries_from_slice(text);
  if (!parsed.ok()) {
    move_corrupt_file_aside(path, parsed.error().to_string());
    return out;
  }
  auto now = std::chrono::steady_clock::now();
  for (auto& entry : *parsed) {
    // `held_by`, `in_flight` and `shared` stay empty, so no worker counts as holding a loaded
    // delivery.
    PendingDelivery p;
    p.worker_name = std::move(entry.worker_name);
    p.attempts = entry.attempts;
    p.queued_at_ms = entry.queued_at_ms == 0 ? now_unix_ms() : entry.queued_at_ms;
    p.last_error = std::move(entry.last_error);
    // Due at once, whatever delay was running when the file was saved.
    p.next_retry_at = now;
    // The file lists them in the order they were queued.
    p.queue_place = next_queue_place();
    // Copied before the next line moves the delivery away, since it becomes the map key.
    std::string id = entry.delivery.delivery_id;
    p.delivery = std::move(entry.delivery);
    // Should an id appear twice, the later entry replaces the earlier one.
    out.insert_or_assign(std::move(id), std::move(p));
  }
  return out;
}

Result<void> save_pending_deliveries(const std::filesystem::path& path, const PendingDeliveries& pending) {
  std::string text;
  pending_file_text(pending, text);
  return write_pending_file(path, text);
}

void pending_file_text(const PendingDeliveries& pending, std::string& buffer) {
  std::vector<types::PendingDeliveryEntryRef> entries;
  entries.reserve(pending.size());
  for (const auto& id : ids_in_queue_order(pending)) {
    const auto& p = pending.at(id);
    entries.push_back({p.worker_name, p.delivery, p.attempts, p.queued_at_ms, p.last_error});
  }
  types::write_pending_deliveries_text(entries, buffer);
}

Result<void> write_pending_file(const std::filesystem::path& path, std::string_view text) {
  // A bare name such as "pending.json" has no parent path; "./pending.json" gives the temporary
  // file a folder and the error text below a name for it.
  auto target = path.has_parent_path() ? path : std::filesystem::path(".") / path;
  auto failed = write_via_temp_file(target, text);
  if (!failed) return ok();
  switch (failed->step) {
    case TempWriteStep::NoParent:
    case TempWriteStep::Create:
      return std::move(failed->cause)
          .context("failed creating temp file in " + target.parent_path().string());
    case TempWriteStep::Write:
      return std::move(failed->cause);
    case TempWriteStep::Rename:
      return std::move(failed->cause).context("failed persisting pending deliveries to " + path.string());
  }
  return ok();
}

}  // namespace atb::runtime
