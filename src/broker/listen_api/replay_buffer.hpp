#pragma once
// The last retained broadcast events with their sequence numbers, shared by
// the event broadcast task and the API's readers.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <shared_mutex>
#include <vector>

#include <nlohmann/json.hpp>

namespace atb::listen_api {

inline constexpr std::size_t kReplayCapacity = 1000;

struct ReplayEntry {
  nlohmann::json event;  // with its "seq"
  std::uint64_t seq = 0;
};

struct ReplayWindow {
  std::vector<ReplayEntry> events;
  bool gap = false;
  std::uint64_t oldest_available = 0;
};

class ReplayBuffer {
 public:
  explicit ReplayBuffer(std::size_t capacity);

  // Numbers the event ("seq"), keeps it and returns the numbered event.
  nlohmann::json push(nlohmann::json event) const;
  ReplayWindow since(std::uint64_t seq) const;
  std::uint64_t latest_seq() const;

 private:
  struct State {
    std::shared_mutex mu;
    std::deque<ReplayEntry> entries;
    std::size_t capacity = 0;
    std::atomic<std::uint64_t> latest{0};
  };
  std::shared_ptr<State> state_;
};

}  // namespace atb::listen_api
