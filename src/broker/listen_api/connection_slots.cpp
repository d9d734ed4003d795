/*
 * Admission reserves a table entry under the mutex, and the slot handed back keeps the table alive
 * and erases that entry when destroyed. Drop callbacks and the descriptor counters are called
 * outside the lock, so neither can stall or re-enter the table while it is held.
 */
#include "broker/listen_api/connection_slots.hpp"

#include "common/descriptors.hpp"

namespace atb::listen_api {

using Clock = std::chrono::steady_clock;

ConnectionSlot::ConnectionSlot(std::shared_ptr<ConnectionSlots> slots, std::uint64_t id)
    : slots_(std::move(slots)), id_(id) {}

ConnectionSlot::~ConnectionSlot() {
  slots_->leave(id_);
}

void ConnectionSlot::waiting() {
  slots_->set(id_, true);
}
void ConnectionSlot::busy() {
  slots_->set(id_, false);
}
void ConnectionSlot::on_drop(std::function<void()> drop) {
  slots_->set_drop(id_, std::move(drop));
}

// With a cap of 0 the first client would find the table full and nothing to drop.
ConnectionSlots::ConnectionSlots(std::size_t cap) : cap_(cap == 0 ? 1 : cap) {}

std::unique_ptr<ConnectionSlot> ConnectionSlots::admit() {
  std::function<void()> drop;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    std::size_t held = 0;
    Entry* oldest = nullptr;
    for (auto& [key, entry] : entries_) {
      // A dropped entry stays in the map until its slot is destroyed, but no longer counts against
      // the cap and cannot be picked twice. size() still includes it.
      if (entry.dropped) continue;
      ++held;
      if (entry.waiting && entry.drop && (!oldest || entry.since < oldest->since)) oldest = &entry;
    }
    if (held >= cap_) {
      if (!oldest) return nullptr;
      oldest->dropped = true;
      drop = oldest->drop;
    }
    id = next_id_++;
    entries_[id] = Entry{true, Clock::now(), nullptr, false};
  }
  descriptors::api_connection_opened();
  if (drop) drop();
  return std::make_unique<ConnectionSlot>(shared_from_this(), id);
}

std::size_t ConnectionSlots::size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void ConnectionSlots::set(std::uint64_t id, bool waiting) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  // Repeating the same state keeps `since`, so a second waiting() does not cost a connection its
  // place as the longest waiting.
  if (it == entries_.end() || it->second.waiting == waiting) return;
  it->second.waiting = waiting;
  it->second.since = Clock::now();
}

void ConnectionSlots::set_drop(std::uint64_t id, std::function<void()> drop) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it != entries_.end()) it->second.drop = std::move(drop);
}

void ConnectionSlots::leave(std::uint64_t id) {
  {
    std::lock_guard lock(mutex_);
    entries_.erase(id);
  }
  descriptors::api_connection_closed();
}

}  // namespace atb::listen_api
