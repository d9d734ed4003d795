// Send requests on real worker processes: direct and channel hand-over,
// manual_flush queueing, and the service fallback when nothing local takes it.
#include <gtest/gtest.h>

#include "loop_harness.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb_test {
namespace {

namespace api = atb::runtime::api_request;
using atb::runtime::ApiErrorText;
using atb::runtime::ApiReply;

// Appends one membership, ws_1, whose agent name "Broker" is the sender the direct send is
// expected to show. Sends that name no workspace are answered for this one.
void one_workspace(LoopHarness& h) {
  atb::service::WorkspaceHandle m;
  m.workspace_id = "ws_1";
  m.agent_name = "Broker";
  h.state->memberships.push_back(m);  // its service client is not set up
}

TEST(SendRequest, DirectSendReachesTheWorkerAsTheBroker) {
  LoopHarness h;
  one_workspace(h);
  h.add_recorder("alice");
  // The target is padded with spaces on purpose: the frame checked below must carry plain "alice".
  auto reply = h.request<ApiReply>(api::Send{.to = " alice ", .text = "do it"});
  ASSERT_TRUE(reply && std::holds_alternative<Json>(*reply));
  Json r = std::get<Json>(*reply);
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["local"], true);
  EXPECT_EQ(r["delivered"], 1);
  EXPECT_EQ(r["workspace_id"], "ws_1");
  EXPECT_TRUE(r["workspace_alias"].is_null());
  const std::string event_id = r["event_id"];
  // rfind with start position 0 can match only at the beginning, so this is a prefix test.
  EXPECT_EQ(event_id.rfind("http_", 0), 0u);
  // The recorder is a process of its own, so its frame may arrive after the reply.
  auto frames = h.wait_recorded("alice", 1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["payload"]["event_id"], event_id);
  EXPECT_EQ(frames[0]["payload"]["from"], "Broker") << "a sender-less send is the dashboard's";
  EXPECT_EQ(frames[0]["payload"]["target"], "alice");
  EXPECT_EQ(frames[0]["payload"]["priority"], 2);
  // Stops the test on an empty history, since back() below needs an entry.
  ASSERT_EQ(h.state->value_queue.size(), 1u);
  EXPECT_EQ(h.state->value_queue.back()["event_id"], event_id);
  bool inbound = false;
  for (const auto& e : h.take_events()) inbound |= e.value("kind", "") == "trellan_inbound";
  EXPECT_TRUE(inbound);
}

TEST(SendRequest, ManualFlushWorkerQueuesAndCountsAsLocal) {
  LoopHarness h;
  one_workspace(h);
  h.add_recorder("bob");
  // operator[] creates bob's queue if there is none yet, so the mode is in place before the send.
  h.state->inbound_queues["bob"].mode = atb::runtime::InboundDeliveryMode::ManualFlush;
  auto reply = h.request<ApiReply>(api::Send{.to = "bob", .text = "later", .from = "human:carol"});
  ASSERT_TRUE(reply && std::holds_alternative<Json>(*reply));
  // A queued message counts as delivered, although bob's process has received nothing.
  EXPECT_EQ(std::get<Json>(*reply)["delivered"], 1);
  EXPECT_EQ(h.state->inbound_queues["bob"].messages.size(), 1u);
  EXPECT_EQ(h.state->inbound_queues["bob"].messages[0].from, "human:carol");
  auto events = h.take_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0]["kind"], "delivery_queued");
  EXPECT_EQ(events[0]["reason"], "inbound_delivery_manual_flush");
  EXPECT_TRUE(h.state->pending_deliveries.empty()) << "nothing injected";
}

TEST(SendRequest, NoLocalTakerFallsBackToTheServiceAndNamesTheTarget) {
  LoopHarness h;
  one_workspace(h);
  h.add_recorder("alice");  // not in #ops
  // alice runs but has not joined the channel, and the membership has no service client, so both
  // ways fail and the error must tell of both.
  auto reply = h.request<ApiReply>(api::Send{.to = "#ops", .text = "hi"});
  ASSERT_TRUE(reply && std::holds_alternative<ApiErrorText>(*reply));
  const std::string text = std::get<ApiErrorText>(*reply).message;
  // Only the start is compared, because the cause of the failed publish follows it.
  EXPECT_EQ(text.rfind("Agent \"#ops\" not found and Vossmere publish failed: ", 0), 0u) << text;
  EXPECT_TRUE(h.state->pending_deliveries.empty());
}

TEST(SendRequest, WorkspaceRefusalWritesNoHistory) {
  LoopHarness h;
  one_workspace(h);
  // Only ws_1 is attached, so ws_9 must be refused before anything is recorded.
  auto reply = h.request<ApiReply>(api::Send{.to = "x", .text = "t", .workspace_id = "ws_9"});
  ASSERT_TRUE(reply && std::holds_alternative<ApiErrorText>(*reply));
  EXPECT_EQ(std::get<ApiErrorText>(*reply).message, "workspace_not_found:workspace 'ws_9' is not attached");
  EXPECT_TRUE(h.state->value_queue.empty());
}

}  // namespace
}  // namespace atb_test
