// Channel messages, thread replies and direct messages from the service,
// typed into exactly the local agents they are meant for, once: repeats and
// the broker's own echoes dropped, DM participants looked up (and cached),
// and a stopped agent not holding up the others.
#include <gtest/gtest.h>

#include <signal.h>

#include "e2e/service_events/event_builders.hpp"
#include "e2e/service_events/service_run.hpp"
#include "e2e/broker/process_stop.hpp"

namespace atb_test {
namespace {

using nlohmann::json;

TEST(ServiceMessages, EachMessageReachesExactlyItsAgentsOnce) {
  ServiceRun run(
      std::map<std::string, std::string>{{"AGENT_TRELLAN_HTTP_API_LOCAL_DELIVERY_TIMEOUT_MS", "100"}});
  auto& broker = run.broker();
  run.spawn("w1", "ops");
  run.spawn("w2");

  // A human in #ops: w1 only.
  run.push(events::channel_message("m1", "ops", "alice", "deploy at noon"));
  ASSERT_TRUE(run.wait_typed("w1", "deploy at noon")) << run.typed("w1");
  EXPECT_NE(run.typed("w1").find("Trellan message from alice in #ops ["), std::string::npos)
      << run.typed("w1");
  // The same event again: dropped.
  run.push(events::channel_message("m1", "ops", "alice", "deploy at noon"));
  ASSERT_TRUE(broker.wait_stderr("dropping duplicate event"));

  // The broker's own name: delivered where it names a local target, dropped elsewhere.
  run.push(events::channel_message("m2", "general", run.own_name(), "all hands"));
  ASSERT_TRUE(run.wait_typed("w1", "all hands"));
  ASSERT_TRUE(run.wait_typed("w2", "all hands"));
  run.push(events::channel_message("m3", "nobody", run.own_name(), "into the void"));
  ASSERT_TRUE(broker.wait_stderr("skipping self-echo in broker loop"));

  // A thread reply from w1 goes to every other agent.
  run.push(events::thread_reply("m4", "w1", "thread answer"));
  ASSERT_TRUE(run.wait_typed("w2", "thread answer"));

  // DMs to a seeded conversation of alice and w2: w2, one conversation listing.
  run.fake().control("POST", "/_fake/dm/conversations",
                     json{{"id", "conv_a"}, {"participants", {"alice", "w2"}}}.dump());
  run.push(events::direct_message("m5", "conv_a", "alice", "first private note"));
  run.push(events::direct_message("m6", "conv_a", "alice", "second private note"));
  ASSERT_TRUE(run.wait_typed("w2", "second private note"));
  EXPECT_NE(run.typed("w2").find("first private note"), std::string::npos);
  EXPECT_EQ(run.request_count("GET", "/v1/dm/conversations/all"), 1u);

  // Everything above has been handled by now (events are handled in order).
  const std::string w1 = run.typed("w1"), w2 = run.typed("w2");
  EXPECT_EQ(count_of(w1, "deploy at noon"), 1u);
  EXPECT_EQ(w2.find("deploy at noon"), std::string::npos);
  EXPECT_EQ(w1.find("into the void"), std::string::npos);
  EXPECT_EQ(w2.find("into the void"), std::string::npos);
  EXPECT_EQ(w1.find("thread answer"), std::string::npos);
  EXPECT_EQ(w1.find("private note"), std::string::npos);

  // w1's worker stopped: w2 still gets the message; w1 gets it once after it resumes.
  auto pid1 = run.agent_pid("w1");
  ASSERT_TRUE(pid1);
  ASSERT_TRUE(stop_process(*pid1));
  run.push(events::channel_message("m7", "general", "bob", "while you were out"));
  run.push(events::channel_message("m8", "engineering", "bob", "next one"));
  EXPECT_TRUE(run.wait_typed("w2", "next one"));
  EXPECT_EQ(run.typed("w1").find("while you were out"), std::string::npos);
  ASSERT_EQ(::kill(*pid1, SIGCONT), 0);
  ASSERT_TRUE(run.wait_typed("w1", "next one"));
  EXPECT_EQ(count_of(run.typed("w1"), "while you were out"), 1u);
}

// One conversation record of the workspace that does not read (a
// participant number) stops no DM: the other conversations are delivered,
// the one listing its participant as an object among them.
TEST(ServiceMessages, OddConversationRecordStopsNoDirectMessage) {
  ServiceRun run;
  run.spawn("w2");
  run.spawn("w3");
  auto seed = [&](const std::string& id, const json& participants) {
    run.fake().control("POST", "/_fake/dm/conversations",
                       json{{"id", id}, {"participants", participants}}.dump());
  };
  seed("conv_odd", json::array({1, "alice"}));
  seed("conv_obj", json::array({json{{"agent_name", "w3"}}, "alice"}));
  seed("conv_b", json::array({"alice", "w2"}));
  run.push(events::direct_message("d1", "conv_b", "alice", "note for w2"));
  run.push(events::direct_message("d2", "conv_obj", "alice", "note for w3"));
  EXPECT_TRUE(run.wait_typed("w2", "note for w2")) << run.broker().stderr_text();
  EXPECT_TRUE(run.wait_typed("w3", "note for w3")) << run.broker().stderr_text();
  EXPECT_TRUE(run.broker().wait_stderr("skipping unreadable DM conversation record"));
  EXPECT_EQ(run.typed("w2").find("note for w3"), std::string::npos);
  EXPECT_EQ(run.typed("w3").find("note for w2"), std::string::npos);
}

}  // namespace
}  // namespace atb_test
