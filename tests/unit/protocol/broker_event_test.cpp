/*
 * Pins the JSON text of broker events and which event kinds are live-only. Events are converted to
 * a value and dumped, and the text is compared byte for byte, so a renamed, added or missing
 * member fails.
 */
#include "broker/protocol/broker_event.hpp"

#include <gtest/gtest.h>

namespace atb::protocol {
namespace {

TEST(BrokerEvent, KindsAndMembersInByteOrder) {
  // The values sit at the edges: the largest 32-bit and 64-bit counts must print as exact
  // integers, absent ids appear as null instead of being left out, and an empty lastError stays as
  // "".
  const std::vector<std::pair<BrokerEvent, const char*>> cases = {
      {AgentContextLow{"a", 100}, R"({"kind":"agent_context_low","name":"a","pct":100})"},
      {DeliveryRetry{"a", "d", "e", 4294967295u},
       R"({"attempts":4294967295,"delivery_id":"d","event_id":"e","kind":"delivery_retry","name":"a"})"},
      {MessageDeliveryConfirmed{"a", "d", "e", "bob", "a"},
       R"({"delivery_id":"d","event_id":"e","from":"bob","kind":"message_delivery_confirmed","name":"a","to":"a"})"},
      {MessageDeliveryFailed{"a", std::nullopt, std::nullopt, "bob", "#general", 3, "worker gone"},
       R"({"attempts":3,"delivery_id":null,"event_id":null,"from":"bob","kind":"message_delivery_failed",)"
       R"("lastError":"worker gone","name":"a","to":"#general"})"},
      {MessageDeliveryFailed{"a", "d", "e", "bob", "a", 0, ""},
       R"({"attempts":0,"delivery_id":"d","event_id":"e","from":"bob","kind":"message_delivery_failed",)"
       R"("lastError":"","name":"a","to":"a"})"},
      {AgentBlockedOnSend{"a", UINT64_MAX, UINT64_MAX},
       R"({"blocked_secs":18446744073709551615,"kind":"agent_blocked_on_send","name":"a",)"
       R"("pending_delivery_count":18446744073709551615})"},
  };
  for (const auto& [event, text] : cases) {
    EXPECT_EQ(broker_event_to_value(event).dump(), text);
    // The conversion itself puts no sequence number in the event.
    EXPECT_EQ(broker_event_to_value(event).count("seq"), 0u);
  }
  EXPECT_EQ(broker_event_kind(BrokerEvent{DeliveryRetry{}}), "delivery_retry");
}

// Samples both sides: worker_stream and delivery_active style constants are live-only, while
// blocked and spawned agents are not.
TEST(BrokerEvent, OnlyStreamAndActivityKindsAreLiveOnly) {
  EXPECT_TRUE(is_live_only_event_kind(event_kind::kWorkerStream));
  EXPECT_TRUE(is_live_only_event_kind(event_kind::kDeliveryActive));
  EXPECT_FALSE(is_live_only_event_kind(event_kind::kAgentBlockedOnSend));
  EXPECT_FALSE(is_live_only_event_kind(event_kind::kAgentSpawned));
}

}  // namespace
}  // namespace atb::protocol
