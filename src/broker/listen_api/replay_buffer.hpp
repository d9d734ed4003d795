#pragma once
// The last retained broadcast events with their sequence numbers, shared by
// the event broadcast task (the one writer) and the API's readers, behind an
// asynchronous read-write lock. Each entry holds its compact text once;
// catch-up reads copy pointers and send the same bytes. The texts held are
// bounded in bytes as well as in number: a burst of large messages pushes
// the oldest entries out (a read from before them reports the gap), so the
// buffer never keeps more than its byte bound after the burst.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "broker/listen_api/async_rw_lock.hpp"

namespace atb::listen_api {

inline constexpr std::size_t kReplayCapacity = 1000;
// The most text bytes held at once; the newest entry is kept whatever its size.
inline constexpr std::size_t kReplayByteLimit = 8 * 1024 * 1024;

struct ReplayEntry {
  std::uint64_t seq = 0;
  std::shared_ptr<const std::string> text;  // with its "seq"; null when the event can't be written as JSON text
};

struct ReplayWindow {
  std::vector<ReplayEntry> events;  // seq above the requested number, oldest first
  bool gap = false;                 // requested number below the oldest retained one
  std::uint64_t oldest_available = 0;
};

class ReplayBuffer {
 public:
  explicit ReplayBuffer(std::size_t capacity, std::size_t byte_limit = kReplayByteLimit);

  // Numbers the event ("seq" set, replacing its own) and keeps it; the
  // error text when the value is not an object.
  boost::asio::awaitable<std::variant<ReplayEntry, std::string>> push(nlohmann::json event) const;
  boost::asio::awaitable<ReplayWindow> read_since(std::uint64_t since_seq) const;
  // Read without the lock.
  std::uint64_t latest_seq() const;

 private:
  struct State {
    std::shared_ptr<AsyncRwLock> lock = AsyncRwLock::create();
    std::vector<ReplayEntry> ring;  // capacity slots
    std::size_t first = 0;          // slot of the oldest entry
    std::size_t count = 0;
    std::size_t bytes = 0;  // of the texts held
    std::size_t byte_limit = 0;
    std::atomic<std::uint64_t> latest{0};
  };
  std::shared_ptr<State> state_;
};

// Compact JSON text, members in byte order; null when it can't be written.
std::shared_ptr<const std::string> event_text(const nlohmann::json& event);

}  // namespace atb::listen_api
