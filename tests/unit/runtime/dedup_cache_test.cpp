/*
 * Checks when a key counts as new again, through expiry or eviction, with instants passed in
 * instead of waiting.
 */
#include <gtest/gtest.h>

#include "broker/util/dedup_cache.hpp"

namespace {

using atb::DedupCache;
using namespace std::chrono_literals;

TEST(DedupCache, LifetimeCountsFromFirstInsertion) {
  DedupCache cache(300s, 0ns, 8192);
  auto t = DedupCache::Clock::time_point{} + 1000s;
  EXPECT_TRUE(cache.insert_if_new("k", t));
  // This refused insert must not renew the lifetime, or the next one at 300s would be refused too.
  EXPECT_FALSE(cache.insert_if_new("k", t + 299s));
  EXPECT_TRUE(cache.insert_if_new("k", t + 300s));  // an age of exactly the lifetime is expired
  EXPECT_TRUE(cache.insert_if_new("A", t + 300s));
  EXPECT_TRUE(cache.insert_if_new("a", t + 300s));
  EXPECT_TRUE(cache.insert_if_new("", t + 300s));
  EXPECT_FALSE(cache.insert_if_new("", t + 300s));
  EXPECT_FALSE(cache.insert_if_new("A", t));  // an earlier instant expires nothing
}

TEST(DedupCache, CapacityDropsOldestFirst) {
  DedupCache cache(300s, 0ns, 8192);
  auto t = DedupCache::Clock::time_point{} + 1000s;
  for (int i = 0; i < 8192; ++i) ASSERT_TRUE(cache.insert_if_new("k" + std::to_string(i), t));
  EXPECT_TRUE(cache.insert_if_new("new", t));
  EXPECT_EQ(cache.size(), 8192u);
  // k1 is asked first because re-inserting k0 into the full cache evicts the oldest key.
  EXPECT_FALSE(cache.insert_if_new("k1", t));
  EXPECT_TRUE(cache.insert_if_new("k0", t));
}

}  // namespace
