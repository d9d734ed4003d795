/*
 * Numbers broadcast events and keeps their texts in a ring bounded by count and bytes. A push
 * takes the write lock, drops entries from the front and appends; a catch-up read takes the read
 * lock and searches the ring, relying on its rising numbers. Both hold their own pointer to the
 * state, so it stays alive while they wait for the lock.
 */
#include "broker/listen_api/replay_buffer.hpp"

#include "json/json.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::listen_api {

std::shared_ptr<const std::string> event_text(const nlohmann::json& event) {
  try {
    return std::make_shared<const std::string>(json::compact_dump(event));
  } catch (const nlohmann::json::exception&) {
    return nullptr;
  }
}

namespace {
std::size_t text_bytes(const ReplayEntry& entry) {
  return entry.text ? entry.text->size() : 0;
}
}  // namespace

ReplayBuffer::ReplayBuffer(std::size_t capacity, std::size_t byte_limit) : state_(std::make_shared<State>()) {
  // At least one slot, or the remainders by the ring size would divide by zero.
  state_->ring.resize(capacity == 0 ? 1 : capacity);
  state_->byte_limit = byte_limit;
}

boost::asio::awaitable<std::variant<ReplayEntry, std::string>> ReplayBuffer::push(
    nlohmann::json event) const {
  auto state = state_;
  auto locking = state->lock->write();
  auto guard = co_await std::move(locking);
  // A separate load and store are enough because the write lock keeps pushes apart; the atomic
  // serves latest_seq, which takes no lock.
  const std::uint64_t seq = state->latest.load() + 1;
  state->latest.store(seq);
  // The number is already taken here, so a refused value uses one up and the kept numbers may run
  // 5, 7.
  if (!event.is_object()) co_return std::string("broadcast event must be a JSON object");
  event["seq"] = seq;
  ReplayEntry entry;
  entry.seq = seq;
  entry.text = event_text(event);
  event = nlohmann::json();  // its text is all that is kept
  const std::size_t cap = state->ring.size();
  const std::size_t size = text_bytes(entry);
  // The oldest go first: for the count, then for the bytes.
  auto drop_oldest = [&] {
    auto& oldest = state->ring[state->first];
    state->bytes -= text_bytes(oldest);
    oldest = ReplayEntry{};
    state->first = (state->first + 1) % cap;
    --state->count;
  };
  // With a limit of 100 and texts of 60 and 30 held, a new one of 50 drops the 60 and leaves 80.
  // The count test ends the loop when the new text alone is over the limit.
  if (state->count == cap) drop_oldest();
  while (state->count > 0 && state->bytes + size > state->byte_limit) drop_oldest();
  state->ring[(state->first + state->count) % cap] = entry;
  ++state->count;
  state->bytes += size;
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
    // For entries 5, 6, 7, 8 and since_seq 6, hi drops to 2, then lo rises to 2, so the copy
    // starts at 7.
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
