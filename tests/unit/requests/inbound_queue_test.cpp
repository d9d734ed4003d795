// Inbound queue operations: mode texts, enqueue in both modes, eviction.
#include <gtest/gtest.h>

#include "broker/delivery/inbound_queues.hpp"

namespace {

using atb::requests::QueuedInboundMessage;
using atb::runtime::InboundDeliveryMode;
namespace enqueue = atb::requests::enqueue;

// Parsing ignores surrounding blanks and letter case, so " Manual_Flush " and "MANUAL_FLUSH" both
// match. A hyphen in place of the underscore, a shortened name or an empty text gives nullopt
// rather than a default mode.
TEST(InboundQueue, ParseModeTable) {
  struct Row {
    const char* text;
    std::optional<InboundDeliveryMode> mode;
  };
  const std::vector<Row> rows = {
      {"auto_inject", InboundDeliveryMode::AutoInject},
      {" Manual_Flush ", InboundDeliveryMode::ManualFlush},
      {"MANUAL_FLUSH", InboundDeliveryMode::ManualFlush},
      {"manual-flush", std::nullopt},
      {"", std::nullopt},
      {"auto", std::nullopt},
  };
  for (const auto& row : rows)
    EXPECT_EQ(atb::requests::parse_inbound_delivery_mode(row.text), row.mode) << row.text;
}

// GoogleTest builds a new fixture for each test, so queues starts without entries and "w" is the
// one registered worker.
struct QueueFixture : ::testing::Test {
  atb::worker::WorkerRegistry registry;
  atb::runtime::InboundQueues queues;
  void SetUp() override { registry.workers.emplace("w", atb::worker::WorkerHandle{}); }
  // Priority 4 and Steer are set so that a test can see them carried through to the drained
  // message.
  QueuedInboundMessage parts(std::string from) {
    QueuedInboundMessage p;
    p.from = std::move(from);
    p.body = "b";
    p.target = "w";
    p.priority = 4;
    p.mode = atb::protocol::MessageInjectionMode::Steer;
    return p;
  }
};

// "W" differs from the registered "w" in letter case alone, which shows that the worker lookup is
// case-sensitive and that a refused message leaves no queue entry behind.
TEST_F(QueueFixture, UnknownWorkerCreatesNoEntry) {
  auto r = atb::requests::enqueue_inbound_delivery(queues, registry, "W", parts("x"));
  EXPECT_TRUE(std::holds_alternative<enqueue::NoSuchWorker>(r));
  EXPECT_TRUE(queues.empty());
}

TEST_F(QueueFixture, AutoInjectDrainsAtOnce) {
  auto r = atb::requests::enqueue_inbound_delivery(queues, registry, "w", parts("x"));
  // get_if points into r, so r must stay alive while drained is read.
  auto* drained = std::get_if<enqueue::Drained>(&r);
  ASSERT_NE(drained, nullptr);
  ASSERT_EQ(drained->messages.size(), 1u);
  EXPECT_EQ(drained->messages[0].from, "x");
  EXPECT_EQ(drained->messages[0].priority, 4);
  EXPECT_EQ(drained->messages[0].mode, atb::protocol::MessageInjectionMode::Steer);
  EXPECT_GT(drained->messages[0].queued_at_ms, 0u);
  // The count comes before the subscripts below, since queues["w"] would itself create a missing
  // entry and hide the failure.
  ASSERT_EQ(queues.count("w"), 1u);
  EXPECT_TRUE(queues["w"].messages.empty());
  EXPECT_EQ(queues["w"].mode, InboundDeliveryMode::AutoInject);
}

TEST_F(QueueFixture, ManualFlushKeepsTheNewest256) {
  // The subscript creates the entry ahead of the first message. Without the mode set here the
  // queue would be in AutoInject, and each enqueue would return Drained instead of Queued.
  queues["w"].mode = InboundDeliveryMode::ManualFlush;
  for (int i = 0; i < 300; ++i) {
    auto r = atb::requests::enqueue_inbound_delivery(queues, registry, "w", parts("s" + std::to_string(i)));
    ASSERT_TRUE(std::holds_alternative<enqueue::Queued>(r));
  }
  auto copies = atb::requests::copy_inbound_queue(queues["w"]);
  ASSERT_EQ(copies.size(), 256u);
  // 300 messages less the 256 kept means 44 evictions, s0 to s43, so s44 is now the oldest.
  EXPECT_EQ(copies.front().from, "s44");
  EXPECT_EQ(copies.back().from, "s299");
  EXPECT_EQ(queues["w"].messages.size(), 256u) << "copying leaves the queue";
  auto drained = atb::requests::drain_inbound_queue(queues["w"]);
  EXPECT_EQ(drained.size(), 256u);
  EXPECT_TRUE(queues["w"].messages.empty());
  // Draining takes the messages but leaves the mode, so later messages are still held.
  EXPECT_EQ(queues["w"].mode, InboundDeliveryMode::ManualFlush);
}

TEST(InboundQueue, PopOldestWhenFullReportsTheEvictedSender) {
  atb::runtime::InboundQueue queue;
  for (int i = 0; i < 256; ++i) {
    atb::types::InboundQueueEntry e;
    e.from = "s" + std::to_string(i);
    auto out = atb::requests::pop_oldest_when_full(queue, e);
    EXPECT_FALSE(out.dropped_from);
    EXPECT_EQ(out.queue_len, static_cast<std::size_t>(i + 1));
  }
  atb::types::InboundQueueEntry e;
  e.from = "new";
  // The 257th entry finds the queue full: s0 goes out, "new" goes in at the back, and the length
  // stays 256.
  auto out = atb::requests::pop_oldest_when_full(queue, e);
  EXPECT_EQ(out.dropped_from, "s0");
  EXPECT_EQ(out.queue_len, 256u);
  EXPECT_EQ(queue.messages.back().from, "new");
}

}  // namespace
