/*
 * Keeps each held key twice, in a map for lookup and in a queue in insertion order. The two must
 * change together: expiry and eviction pop the queue's front and erase the same key from the map.
 */
#include "broker/util/dedup_cache.hpp"

#include <functional>

#include "common/platform.hpp"

namespace atb {

namespace {
std::uint64_t random_seed() {
  std::uint64_t seed = 0;
  platform::random_bytes(&seed, sizeof seed);
  return seed;
}
}  // namespace

std::size_t DedupCache::SeededHash::operator()(const std::string& key) const {
  // Mixing a per-cache seed keeps outside-chosen keys from aiming at one bucket.
  std::uint64_t h = std::hash<std::string_view>{}(key) ^ seed;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return static_cast<std::size_t>(h);
}

DedupCache::DedupCache(std::chrono::seconds ttl_secs, std::chrono::nanoseconds ttl_nanos,
                       std::size_t capacity)
    : seen_(0, SeededHash{random_seed()}),
      ttl_(std::chrono::duration_cast<Clock::duration>(ttl_secs) +
           std::chrono::duration_cast<Clock::duration>(ttl_nanos)),
      capacity_(capacity) {}

bool DedupCache::insert_if_new(std::string key, Clock::time_point now) {
  // Expiry comes before the lookup, so a key whose lifetime has run out counts as new again.
  while (!order_.empty()) {
    auto inserted = order_.front().second;
    // A `now` before the stored instant gives age zero instead of a negative age.
    auto age = now > inserted ? now - inserted : Clock::duration::zero();
    if (age < ttl_) break;
    seen_.erase(order_.front().first);
    order_.pop_front();
  }
  if (seen_.count(key)) return false;
  seen_.emplace(key, now);
  order_.emplace_back(std::move(key), now);
  // With capacity 0 the new key is dropped at once, yet the call still returns true.
  while (seen_.size() > capacity_ && !order_.empty()) {
    seen_.erase(order_.front().first);
    order_.pop_front();
  }
  return true;
}

}  // namespace atb
