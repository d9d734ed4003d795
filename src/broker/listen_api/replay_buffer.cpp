#include "broker/listen_api/replay_buffer.hpp"

#include <mutex>

namespace atb::listen_api {

ReplayBuffer::ReplayBuffer(std::size_t capacity) : state_(std::make_shared<State>()) {
  state_->capacity = capacity == 0 ? 1 : capacity;
}

nlohmann::json ReplayBuffer::push(nlohmann::json event) const {
  std::unique_lock lock(state_->mu);
  std::uint64_t seq = state_->latest.load() + 1;
  event["seq"] = seq;
  state_->entries.push_back(ReplayEntry{event, seq});
  while (state_->entries.size() > state_->capacity) state_->entries.pop_front();
  state_->latest.store(seq);
  return event;
}

ReplayWindow ReplayBuffer::since(std::uint64_t seq) const {
  std::shared_lock lock(state_->mu);
  ReplayWindow w;
  w.oldest_available = seq;
  if (!state_->entries.empty() && seq < state_->entries.front().seq) {
    w.gap = true;
    w.oldest_available = state_->entries.front().seq;
  }
  for (const auto& e : state_->entries)
    if (e.seq > seq) w.events.push_back(e);
  return w;
}

std::uint64_t ReplayBuffer::latest_seq() const {
  return state_->latest.load();
}

}  // namespace atb::listen_api
