#include "broker/listen_api/replay_buffer.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::listen_api {

std::shared_ptr<const std::string> event_text(const nlohmann::json& event) {
  try {
    return std::make_shared<const std::string>(event.dump());
  } catch (const nlohmann::json::exception&) {
    return nullptr;
  }
}

ReplayBuffer::ReplayBuffer(std::size_t capacity) : state_(std::make_shared<State>()) {
  state_->ring.resize(capacity == 0 ? 1 : capacity);
}

boost::asio::awaitable<std::variant<ReplayEntry, std::string>> ReplayBuffer::push(
    nlohmann::json event) const {
  auto state = state_;
  auto locking = state->lock->write();
  auto guard = co_await std::move(locking);
  const std::uint64_t seq = state->latest.load() + 1;
  state->latest.store(seq);
  if (!event.is_object()) co_return std::string("broadcast event must be a JSON object");
  event["seq"] = seq;
  ReplayEntry entry;
  entry.seq = seq;
  entry.text = event_text(event);
  entry.event = std::make_shared<const nlohmann::json>(std::move(event));
  const std::size_t cap = state->ring.size();
  if (state->count == cap) {
    state->ring[state->first] = entry;
    state->first = (state->first + 1) % cap;
  } else {
    state->ring[(state->first + state->count) % cap] = entry;
    ++state->count;
  }
  co_return entry;
}

boost::asio::awaitable<ReplayWindow> ReplayBuffer::read_since(std::uint64_t since_seq) const {
  auto state = state_;
  auto locking = state->lock->read();
  auto guard = co_await std::move(locking);
  ReplayWindow w;
  w.oldest_available = since_seq;
  const std::size_t cap = state->ring.size();
  if (state->count > 0) {
    const std::uint64_t oldest = state->ring[state->first].seq;
    if (since_seq < oldest) {
      w.gap = true;
      w.oldest_available = oldest;
    }
    // Entries are in rising order: find the first one wanted by halving.
    std::size_t lo = 0, hi = state->count;
    while (lo < hi) {
      std::size_t mid = (lo + hi) / 2;
      if (state->ring[(state->first + mid) % cap].seq > since_seq)
        hi = mid;
      else
        lo = mid + 1;
    }
    const std::size_t skip = lo;
    w.events.reserve(state->count - skip);
    for (std::size_t i = skip; i < state->count; ++i)
      w.events.push_back(state->ring[(state->first + i) % cap]);
  }
  co_return w;
}

std::uint64_t ReplayBuffer::latest_seq() const {
  return state_->latest.load();
}

}  // namespace atb::listen_api
