#include <gtest/gtest.h>

#include "common/repeat_limit.hpp"

namespace {

using atb::log::RepeatLimit;
using namespace std::chrono_literals;

TEST(RepeatLimit, FirstAtOnceThenOneAPeriodWithTheCountHeldBack) {
  RepeatLimit limit(5s);
  const auto t0 = RepeatLimit::Clock::time_point{} + 100s;
  EXPECT_EQ(limit.admit(t0), 0u);
  // Twenty a second for the period: all held back.
  for (int i = 1; i < 100; ++i) EXPECT_FALSE(limit.admit(t0 + i * 50ms)) << i;
  EXPECT_EQ(limit.admit(t0 + 5s), 99u);
  EXPECT_FALSE(limit.admit(t0 + 6s));
  // A quiet spell: the next one is written with what was held back.
  EXPECT_EQ(limit.admit(t0 + 60s), 1u);
  EXPECT_EQ(limit.admit(t0 + 65s), 0u);
}

}  // namespace
