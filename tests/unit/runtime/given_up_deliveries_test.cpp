// The loop's memory of deliveries it gave up: each is confirmed at most
// once, only for its own worker and event, and the memory stays bounded.
#include <gtest/gtest.h>

#include <string>

#include "broker/loop_state/given_up_deliveries.hpp"

namespace atb::runtime {
namespace {

GivenUpDelivery given_up(const std::string& id, const std::string& worker = "w") {
  return {worker, id, "ev-" + id, "alice", worker};
}

TEST(GivenUpDeliveries, EachIsTakenOnceByItsOwnWorkerAndEvent) {
  GivenUpDeliveries memory;
  memory.remember(given_up("d1"));
  memory.remember(given_up("d2"));
  memory.remember(given_up("d3"));

  struct Case {
    const char* id;
    const char* event_id;
    const char* worker;
    bool taken;
  };
  const Case cases[] = {
      {"d1", "ev-d1", "other", false},  // another worker's frame
      {"d1", "ev-other", "w", false},   // another event under that id
      {"d9", "", "w", false},           // never given up
      {"d1", "ev-d1", "w", true},
      {"d1", "ev-d1", "w", false},      // already confirmed
      {"d2", "", "w", true},            // a frame naming no event
  };
  for (const auto& c : cases) {
    auto got = memory.take(c.id, c.event_id, c.worker);
    EXPECT_EQ(got.has_value(), c.taken) << c.id << " " << c.event_id << " " << c.worker;
    if (got) {
      EXPECT_EQ(got->from, "alice");
    }
  }
  memory.forget("d3");
  EXPECT_FALSE(memory.take("d3", "ev-d3", "w"));
  EXPECT_EQ(memory.size(), 0u);
}

TEST(GivenUpDeliveries, TheOldestAreForgottenBeyondItsBound) {
  GivenUpDeliveries memory;
  const std::size_t n = GivenUpDeliveries::kCapacity + 10;
  for (std::size_t i = 0; i < n; ++i) memory.remember(given_up("d" + std::to_string(i)));
  EXPECT_EQ(memory.size(), GivenUpDeliveries::kCapacity);
  EXPECT_FALSE(memory.take("d0", "", "w"));
  EXPECT_FALSE(memory.take("d9", "", "w"));
  EXPECT_TRUE(memory.take("d10", "", "w"));
  EXPECT_TRUE(memory.take("d" + std::to_string(n - 1), "", "w"));
}

}  // namespace
}  // namespace atb::runtime
