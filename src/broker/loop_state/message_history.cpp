/*
 * Appends to the history, evicting from the front first, and keeps the running total of text bytes
 * in step with the entries.
 */
#include "broker/loop_state/message_history.hpp"

namespace atb::runtime {

namespace {
std::size_t history_text_bytes(const nlohmann::json& entry) {
  if (!entry.is_object()) return 0;
  auto it = entry.find("text");
  return it != entry.end() && it->is_string() ? it->get_ref<const std::string&>().size() : 0;
}
}  // namespace

void MessageHistory::push(nlohmann::json value, std::size_t count, std::size_t bytes) {
  // Measured here because `value` is moved from below.
  const std::size_t size = history_text_bytes(value);
  auto drop_oldest = [this] {
    text_bytes_ -= history_text_bytes(entries_.front());
    entries_.pop_front();
  };
  // A `count` of 0 sets no limit on the number.
  if (count > 0)
    while (entries_.size() >= count) drop_oldest();
  while (!entries_.empty() && text_bytes_ + size > bytes) drop_oldest();
  entries_.push_back(std::move(value));
  text_bytes_ += size;
}

}  // namespace atb::runtime
