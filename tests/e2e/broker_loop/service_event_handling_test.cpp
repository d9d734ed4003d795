// Service events handed to the loop's handler in-process, on real worker
// processes that record their frames: what a message leaves behind (frames,
// queued entries, history, dashboard events) case by case, repeats per
// workspace, the threads view, and a release that drops unconfirmed
// deliveries.
#include <gtest/gtest.h>

#include "support/beside_calls.hpp"
#include "broker/runtime/handoffs.hpp"
#include "broker/runtime/service_events.hpp"
#include "fakes/fake_vossmere.hpp"
#include "loop_harness.hpp"
#include "vossmere/client/client.hpp"
#include "vossmere/client/registration.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb_test {
namespace {

namespace api = atb::runtime::api_request;
using atb::runtime::ApiReply;

// Registers one session twice: as the default and under ws_1. An event from a workspace missing in
// the map, such as ws_2 below, falls back to the default. The self name "Hub" and the id
// "agent_hub" are what the self-echo and broker DM cases match against.
void default_session(LoopHarness& h) {
  atb::service::WorkspaceHandle m;
  m.workspace_id = "ws_1";
  m.agent_name = "Hub";
  m.self_names = {"Hub"};
  m.self_agent_ids = {"agent_hub"};
  h.state->default_membership = m;
  h.state->memberships_by_workspace.emplace("ws_1", m);
}

// Runs one service event to its end, so a test can look at the state as soon as this returns.
// Events come from ws_1 unless a case names another workspace.
void handle(LoopHarness& h, const Json& event, const std::string& workspace = "ws_1") {
  h.run(atb::runtime::handle_vossmere_event(atb::service::WorkspaceEvent{workspace, std::nullopt, event},
                                            *h.state));
  // A DM whose participants are looked up beside the loop: finished as the
  // loop finishes it once the lookup has ended.
  if (h.state->deferred_dm) {
    h.run(atb_test::finish_beside_calls(*h.state));
    // A lookup still open here would leave the message half handled and make the later checks
    // meaningless.
    ASSERT_FALSE(h.state->deferred_dm);
  }
}

// Takes the members by value and writes type and id into that copy, so these two win over equal
// keys passed in.
Json message(const std::string& type, const std::string& id, Json members) {
  members["type"] = type;
  members["id"] = id;
  return members;
}

// Keeps the order of the events; one without a "kind" reads as "" and is left out instead of
// throwing.
std::vector<Json> of_kind(const std::vector<Json>& events, const std::string& kind) {
  std::vector<Json> out;
  for (const auto& e : events)
    if (e.value("kind", "") == kind) out.push_back(e);
  return out;
}

TEST(ServiceEventHandling, EachMessageLeavesItsFramesQueueEntriesHistoryAndEvents) {
  LoopHarness h;
  default_session(h);
  h.add_recorder("w1");
  h.add_recorder("w2");
  // Both workers join the channel, so one message shows both ways at once: w1 gets a frame and w2,
  // set to manual flush below, a queue entry.
  h.state->workers.workers.at("w1").spec.channels = {"general"};
  h.state->workers.workers.at("w2").spec.channels = {"general"};
  h.state->inbound_queues["w2"].mode = atb::runtime::InboundDeliveryMode::ManualFlush;

  // The cases share one harness and build on each other: the second is a repeat only because the
  // first ran before it. A case put in between changes the totals of those after it.
  struct Case {
    std::string label;
    Json event;
    std::string workspace;
    // A running total, not the number this event adds: 1, 1, 2, 2, 2 over the five cases.
    std::size_t w1_frames;        // w1's frame count after the event
    // Also a running total, as nothing flushes the queue between cases.
    std::size_t w2_queued;        // w2's queue length after the event
    std::optional<Json> inbound;  // the trellan_inbound event, or none for a dropped message
  };
  const std::vector<Case> cases = {
      {"channel message: w1 typed, w2 queued",
       message("message.created", "e1", {{"channel", "general"}, {"from", "alice"}, {"text", "hi all"}}),
       "ws_1", 1, 1,
       Json{{"kind", "trellan_inbound"},
            {"event_id", "e1"},
            {"from", "alice"},
            {"target", "#general"},
            {"body", "hi all"},
            {"thread_id", nullptr},
            {"workspace_id", "ws_1"},
            {"workspace_alias", nullptr}}},
      {"repeat in the same workspace: dropped",
       message("message.created", "e1", {{"channel", "general"}, {"from", "alice"}, {"text", "hi all"}}),
       "ws_1", 1, 1, std::nullopt},
      {"same id from another workspace (no session: the default one) is handled",
       message("message.created", "e1", {{"channel", "general"}, {"from", "alice"}, {"text", "hi all"}}),
       "ws_2", 2, 2,
       Json{{"kind", "trellan_inbound"},
            {"event_id", "e1"},
            {"from", "alice"},
            {"target", "#general"},
            {"body", "hi all"},
            {"thread_id", nullptr},
            {"workspace_id", "ws_2"},
            {"workspace_alias", nullptr}}},
      {"own id to a channel nobody here joined: self-echo",
       message("message.created", "e2",
               {{"channel", "nowhere"}, {"from", "someone"}, {"agent_id", "agent_hub"}, {"text", "x"}}),
       "ws_1", 2, 2, std::nullopt},
      {"DM to the broker in other letter case, from it: shown as the broker's own name",
       message("dm.received", "e3", {{"to", "hub"}, {"from", "HUB"}, {"text", "note"}, {"thread_id", "t9"}}),
       "ws_1", 2, 2,
       Json{{"kind", "trellan_inbound"},
            {"event_id", "e3"},
            {"from", "Hub"},
            {"target", "Hub"},
            {"body", "note"},
            {"thread_id", "t9"},
            {"workspace_id", "ws_1"},
            {"workspace_alias", nullptr}}},
  };
  // Entries expected in the history so far. It grows only for cases with an inbound event, the
  // first, third and fifth, and so ends at 3.
  std::size_t history = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    handle(h, c.event, c.workspace);
    // Collected after each case so that its events are not counted with those of the next one.
    auto events = h.take_events();
    auto frames = h.wait_recorded("w1", c.w1_frames);
    EXPECT_EQ(frames.size(), c.w1_frames);
    EXPECT_EQ(h.state->inbound_queues["w2"].messages.size(), c.w2_queued);
    auto inbound = of_kind(events, "trellan_inbound");
    if (!c.inbound) {
      EXPECT_TRUE(inbound.empty());
      // A dropped message must leave the history as it was, besides raising no event.
      EXPECT_EQ(h.state->value_queue.size(), history);
      continue;
    }
    ASSERT_EQ(inbound.size(), 1u);
    EXPECT_EQ(inbound[0], *c.inbound);
    // The macro evaluates its arguments once, so the increment is counted once per shown message.
    ASSERT_EQ(h.state->value_queue.size(), ++history);
    Json entry = h.state->value_queue.back();
    EXPECT_TRUE(entry["timestamp"].is_string());
    // The time of handling differs on each run, so only its type is checked before the rest is
    // compared whole.
    entry.erase("timestamp");
    EXPECT_EQ(entry, (Json{{"event_id", (*c.inbound)["event_id"]},
                           {"from", (*c.inbound)["from"]},
                           {"target", (*c.inbound)["target"]},
                           {"text", (*c.inbound)["body"]},
                           {"thread_id", (*c.inbound)["thread_id"]},
                           {"workspace_id", c.workspace},
                           {"workspace_alias", nullptr}}));
  }
  // Five events leave two frames: e1 from ws_1 and e1 again from ws_2. Repeats are thus told apart
  // by workspace and id together.
  auto w1 = h.recorded("w1");
  ASSERT_EQ(w1.size(), 2u);
  EXPECT_EQ(w1[0]["type"], "deliver_trellan");
  EXPECT_EQ(w1[0]["payload"]["event_id"], "e1");
  EXPECT_EQ(w1[1]["payload"]["workspace_id"], "ws_2");
  EXPECT_TRUE(h.recorded("w2").empty()) << "a manual_flush worker is typed nothing";
}

TEST(ServiceEventHandling, ReleaseDropsUnconfirmedDeliveriesBeforeAnnouncingIt) {
  LoopHarness h;
  default_session(h);
  h.add_recorder("w1");
  handle(h, message("dm.received", "d1", {{"to", "w1"}, {"from", "alice"}, {"text", "one"}}));
  handle(h, message("dm.received", "d2", {{"to", "w1"}, {"from", "alice"}, {"text", "two"}}));
  // Both frames must have reached the worker first; they stay pending because no confirmation has
  // come back.
  h.wait_recorded("w1", 2);
  ASSERT_EQ(h.state->pending_deliveries.size(), 2u);
  (void)h.take_events();

  handle(h, Json{{"type", "agent.release_requested"},
                 {"id", "r1"},
                 {"agent", {{"name", "w1"}}},
                 {"deleted", false}});
  // Announced by the release's own task once the worker is gone.
  std::vector<Json> events;
  // Events come in over several polls, so each batch is added to the list; testing the latest
  // batch alone would lose the earlier ones that the order check needs.
  h.wait_until([&] {
    for (auto& e : h.take_events()) events.push_back(std::move(e));
    return !of_kind(events, "agent_released").empty();
  });
  std::vector<std::string> kinds;
  for (const auto& e : events)
    if (e.contains("kind")) kinds.push_back(e["kind"]);
  // The order is part of the contract: one summary, one failure for each of d1 and d2, and the
  // release last.
  EXPECT_EQ(kinds, (std::vector<std::string>{"delivery_dropped", "message_delivery_failed",
                                             "message_delivery_failed", "agent_released"}))
      << Json(events).dump();
  auto dropped = of_kind(events, "delivery_dropped");
  ASSERT_EQ(dropped.size(), 1u);
  // One event covers both lost deliveries, with their number in count.
  EXPECT_EQ(dropped[0]["count"], 2);
  EXPECT_EQ(dropped[0]["reason"], "agent_released");
  for (const auto& failed : of_kind(events, "message_delivery_failed"))
    EXPECT_EQ(failed["lastError"], "agent_released");
  EXPECT_TRUE(h.state->pending_deliveries.empty());
  EXPECT_FALSE(h.state->workers.workers.contains("w1"));
}

TEST(ServiceEventHandling, ThreadsViewJoinsHistoryAndTheWorkspaceDirectMessages) {
  LoopHarness h;
  default_session(h);
  FakeVossmere fake;
  // One conversation and one message are scripted, enough for a single service thread, c1.
  fake.script(
      "GET", "/v1/dm/conversations/all",
      {FakeResponse::ok_data(
          R"([{"id":"c1","type":"dm","participants":["alice","Hub"],"last_message":null,"message_count":1}])")});
  fake.script("GET", "/v1/dm/conversations/c1/messages",
              {FakeResponse::ok_data(R"([{"id":"m1","agent_id":"ag_a","agent_name":"alice","text":"dm text",)"
                                     R"("created_at":"2026-03-01T00:00:00Z"}])")});
  auto client = vossmere::new_vossmere_client("vm_key", fake.base_url());
  ASSERT_TRUE(client.ok());
  h.state->service_client.sdk_client = std::make_shared<const vossmere::VossMere>(client.value());
  h.state->service_client.registration =
      std::make_shared<const vossmere::TrellanClient>(client.value(), "claude");
  // The broker is a participant of c1 under this name.
  h.state->own_names = {"Hub"};
  // The channel message creates the local history entry. Its created_at in January is older than
  // the DM's in March, yet its thread is expected first.
  handle(h, message("message.created", "e1",
                    {{"channel", "ops"},
                     {"from", "bob"},
                     {"text", "channel text"},
                     {"created_at", "2026-01-01T00:00:00Z"}}));

  auto reply = h.request<ApiReply>(api::Threads{});
  ASSERT_TRUE(reply && std::holds_alternative<Json>(*reply));
  const Json threads = std::get<Json>(*reply)["threads"];
  // One thread comes from the history, "#ops", and one from the service, "c1".
  ASSERT_EQ(threads.size(), 2u) << threads.dump();
  // The history entry was stamped now, so its thread is the newest.
  EXPECT_EQ(threads[0]["threadId"], "#ops");
  EXPECT_EQ(threads[0]["lastMessage"], "channel text");
  EXPECT_EQ(threads[1]["threadId"], "c1");
  EXPECT_EQ(threads[1]["lastMessage"], "dm text");
  EXPECT_EQ(threads[1]["lastMessageAt"], "2026-03-01T00:00:00Z");
  // The view asks for at most 200 messages of a conversation; at(0) throws if the request was
  // never made.
  EXPECT_EQ(fake.requests_to("GET", "/v1/dm/conversations/c1/messages").at(0).query, "limit=200");

  // Without the service: the local threads alone.
  h.state->service_client = {};
  // The history still holds the channel message, so "#ops" remains and c1 is gone.
  auto local = h.request<ApiReply>(api::Threads{});
  ASSERT_TRUE(local && std::holds_alternative<Json>(*local));
  EXPECT_EQ(std::get<Json>(*local)["threads"].size(), 1u);
}

}  // namespace
}  // namespace atb_test
