/*
 * Turns the list of pending deliveries into JSON text and back. Both ways of writing end in
 * write_pending_deliveries_text; pending_deliveries_to_text first wraps each stored entry in a
 * borrowed one. A text made by pending_delivery_value_text can come back later as an entry's
 * delivery_text and is then reused.
 */
#include "broker/types/pending_delivery.hpp"

namespace atb::types {

json::JsonResult<std::vector<PersistedPendingDelivery>> pending_deliveries_from_slice(
    std::string_view bytes) {
  return json::record_from_json_bytes<std::vector<PersistedPendingDelivery>>(bytes);
}

std::string pending_deliveries_to_text(const std::vector<PersistedPendingDelivery>& list) {
  std::vector<PendingDeliveryEntryRef> entries;
  entries.reserve(list.size());
  for (const auto& p : list)
    entries.push_back({p.worker_name, p.delivery, p.attempts, p.queued_at_ms, p.last_error});
  std::string text;
  write_pending_deliveries_text(entries, text);
  return text;
}

// Members in the order of PersistedPendingDelivery's description, which reads them back.
void write_pending_deliveries_text(const std::vector<PendingDeliveryEntryRef>& entries, std::string& buffer) {
  json::JsonTextWriter w(json::JsonTextWriter::Mode::pretty, std::move(buffer));
  w.begin_array();
  for (const auto& e : entries) {
    w.begin_object();
    w.key("worker_name");
    w.string(e.worker_name);
    w.key("delivery");
    // A kept text is pasted in as it stands, so it must belong to this same delivery and to this
    // nesting depth.
    if (e.delivery_text)
      w.raw_value(*e.delivery_text);
    else
      json::Codec<TrellanDelivery>::write(w, e.delivery);
    w.key("attempts");
    w.unsigned_int(e.attempts);
    w.key("queued_at_ms");
    w.unsigned_int(e.queued_at_ms);
    w.key("last_error");
    json::Codec<std::optional<std::string>>::write(w, e.last_error);
    w.end_object();
  }
  w.end_array();
  buffer = w.take();
}

// Written where the file writes it (an element's member, two levels deep), so
// the indentation is the file's.
std::string pending_delivery_value_text(const TrellanDelivery& delivery) {
  json::JsonTextWriter w(json::JsonTextWriter::Mode::pretty);
  w.begin_array();
  w.begin_object();
  w.key("delivery");
  // Everything before start only sets the indentation and is cut off below, so the array and
  // object stay unclosed.
  const std::size_t start = w.buffer().size();
  json::Codec<TrellanDelivery>::write(w, delivery);
  return w.buffer().substr(start);
}

}  // namespace atb::types
