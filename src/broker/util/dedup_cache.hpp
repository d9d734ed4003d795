#pragma once
// A set of recently seen keys with a lifetime and a capacity. A key keeps the
// instant of its first insertion; an entry whose age reaches the lifetime is
// gone, and past the capacity the oldest insertions go first. No lock: each
// instance belongs to one task.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace atb {

class DedupCache {
 public:
  using Clock = std::chrono::steady_clock;

  DedupCache(std::chrono::seconds ttl_secs, std::chrono::nanoseconds ttl_nanos, std::size_t capacity);

  // True when `key` was not held and is now recorded with `now`.
  bool insert_if_new(std::string key, Clock::time_point now);

  std::size_t size() const { return seen_.size(); }

 private:
  struct SeededHash {
    std::uint64_t seed = 0;
    std::size_t operator()(const std::string& key) const;
  };
  std::deque<std::pair<std::string, Clock::time_point>> order_;
  std::unordered_map<std::string, Clock::time_point, SeededHash> seen_;
  Clock::duration ttl_;
  std::size_t capacity_;
};

}  // namespace atb
