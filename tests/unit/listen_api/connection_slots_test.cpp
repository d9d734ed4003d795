// The API's connection slots: a full table drops the connection that has
// waited longest for a head, never one busy with a request, and refuses a
// new client only when every slot is busy; a connection that leaves frees
// its slot.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "broker/listen_api/connection_slots.hpp"
#include "common/descriptors.hpp"

namespace {

using atb::listen_api::ConnectionSlot;
using atb::listen_api::ConnectionSlots;

struct Admitted {
  std::unique_ptr<ConnectionSlot> slot;
  std::shared_ptr<int> drops = std::make_shared<int>(0);
};

Admitted admit(ConnectionSlots& slots) {
  Admitted a;
  a.slot = slots.admit();
  if (a.slot) a.slot->on_drop([drops = a.drops] { ++*drops; });
  return a;
}

TEST(ConnectionSlots, AFullTableDropsTheLongestWaitingAndNeverABusyOne) {
  auto slots = std::make_shared<ConnectionSlots>(3);
  auto busy = admit(*slots);
  busy.slot->busy();
  auto first = admit(*slots);
  auto second = admit(*slots);
  // Kept alive between requests: waiting again, from now on.
  first.slot->busy();
  first.slot->waiting();

  auto third = admit(*slots);
  ASSERT_TRUE(third.slot);
  EXPECT_EQ(*busy.drops, 0);
  EXPECT_EQ(*second.drops, 1) << "the one that waited longest for its head";
  EXPECT_EQ(*first.drops, 0);

  // A dropped connection is not dropped twice, and counts no more.
  auto fourth = admit(*slots);
  ASSERT_TRUE(fourth.slot);
  EXPECT_EQ(*second.drops, 1);
  EXPECT_EQ(*first.drops, 1);
}

TEST(ConnectionSlots, ANewClientIsRefusedOnlyWhenEverySlotIsBusy) {
  auto slots = std::make_shared<ConnectionSlots>(2);
  auto a = admit(*slots);
  auto b = admit(*slots);
  a.slot->busy();
  b.slot->busy();
  EXPECT_FALSE(slots->admit());
  b.slot.reset();  // that client left
  auto c = admit(*slots);
  EXPECT_TRUE(c.slot);
  EXPECT_EQ(*a.drops + *b.drops, 0);
}

TEST(ConnectionSlots, EverySlotHeldCountsAsAnApiConnection) {
  const std::size_t before = atb::descriptors::api_connections();
  auto slots = std::make_shared<ConnectionSlots>(4);
  {
    auto a = admit(*slots);
    auto b = admit(*slots);
    EXPECT_EQ(atb::descriptors::api_connections(), before + 2);
  }
  EXPECT_EQ(atb::descriptors::api_connections(), before);
  EXPECT_EQ(slots->size(), 0u);
}

}  // namespace
