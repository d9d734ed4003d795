// Start-up dialogs of an agent program, played by the fake agent under the
// name of the program: one the broker answers (by reading which option the
// menu marks) and one only a person answers (deliveries wait meanwhile).
#include <unistd.h>

#include <gtest/gtest.h>

#include "e2e/pty_worker/worker_process.hpp"
#include "fakes/process_runner.hpp"

namespace atb_test {
namespace {

std::string fake_agent_as(const std::string& dir, const std::string& name) {
  std::string path = dir + "/" + name;
  std::string target = std::string(ATB_FAKES_DIR) + "/fake-agent";
  EXPECT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  return path;
}

Json delivery(const std::string& id, const std::string& body) {
  return {{"delivery_id", id}, {"event_id", "ev-" + id}, {"from", "bob"}, {"target", "a"}, {"body", body}};
}

// Index of the first frame of `type` (with `id` as its delivery when given); none: npos.
size_t index_of(const std::vector<Json>& frames, const std::string& type, const std::string& id = "") {
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i]["type"] != type) continue;
    if (!id.empty() && frames[i]["payload"]["delivery_id"] != id) continue;
    return i;
  }
  return std::string::npos;
}

// The trust menu starts on "No, exit" and starts over once as it is drawn
// again: the worker waits until the program reads keys and its screen is
// still, moves the mark to the accepting option and confirms it.
TEST(PtyWorkerDialogs, TrustMenuIsAnsweredByItsAcceptingOption) {
  std::string dir = make_temp_dir("ptyd");
  WorkerProcess w({fake_agent_as(dir, "claude")}, {{"FAKE_AGENT_DIALOG", "trust-menu"}}, dir + "/log");
  w.send("init_worker", {{"agent", {{"name", "a"}}}}, "i");
  w.send("deliver_trellan", delivery("d1", "after the trust"), "r1");
  auto verified = w.wait_for(
      [](const Json& f) { return f["type"] == "delivery_verified" || f["type"] == "agent_exit"; }, 30s);
  ASSERT_TRUE(verified) << w.stream_text();
  ASSERT_EQ((*verified)["type"], "delivery_verified") << w.stream_text();
  // The agent lived on and took the message as a prompt.
  EXPECT_TRUE(w.wait_for([&](const Json&) { return w.stream_text().find("got: ") != std::string::npos; }))
      << w.stream_text();
  EXPECT_TRUE(w.frames_of("agent_exit").empty());
  auto frames = w.frames();
  size_t ready = index_of(frames, "worker_ready");
  ASSERT_NE(ready, std::string::npos);
  // Typed only once the dialog was gone and the agent found ready.
  EXPECT_LT(ready, index_of(frames, "delivery_injected", "d1"));
  EXPECT_TRUE(w.frames_of("agent_blocked_on_dialog").empty());
}

// The answer is checked: a lost Enter leaves the dialog, which is answered
// again; one that never goes is tried a few times only, then left to a person.
TEST(PtyWorkerDialogs, AnswerIsCheckedAndTriedAgainBoundedly) {
  std::string dir = make_temp_dir("ptyd");
  WorkerProcess lossy({fake_agent_as(dir, "claude")},
                      {{"FAKE_AGENT_DIALOG", "trust-menu"}, {"FAKE_AGENT_DIALOG_DROP_ENTERS", "1"}}, dir + "/log1");
  std::string other = make_temp_dir("ptyd");
  WorkerProcess stuck({fake_agent_as(other, "claude")},
                      {{"FAKE_AGENT_DIALOG", "trust-menu"}, {"FAKE_AGENT_DIALOG_DROP_ENTERS", "1000"}},
                      other + "/log2");
  lossy.send("init_worker", {{"agent", {{"name", "a"}}}}, "i");
  stuck.send("init_worker", {{"agent", {{"name", "b"}}}}, "i");
  auto ready = lossy.wait_for(
      [](const Json& f) { return f["type"] == "worker_ready" || f["type"] == "agent_exit"; }, 30s);
  ASSERT_TRUE(ready) << lossy.stream_text();
  EXPECT_EQ((*ready)["type"], "worker_ready") << lossy.stream_text();
  EXPECT_TRUE(lossy.frames_of("agent_blocked_on_dialog").empty());
  auto given_up = stuck.wait_type("agent_blocked_on_dialog", 40s);
  ASSERT_TRUE(given_up) << stuck.stream_text();
  EXPECT_EQ((*given_up)["payload"]["kind"], "claude_folder_trust");
  EXPECT_TRUE(stuck.frames_of("worker_ready").empty());
  EXPECT_TRUE(stuck.frames_of("agent_exit").empty());  // never "No, exit"
}

// The key dialog is the user's choice: never answered by the worker, the
// agent is reported blocked on it, the delivery waits; a person answers it
// through the terminal input, then the delivery goes in and the block ends.
TEST(PtyWorkerDialogs, UserChoiceDialogHoldsDeliveriesUntilAPersonAnswers) {
  std::string dir = make_temp_dir("ptyd");
  WorkerProcess w({fake_agent_as(dir, "claude")}, {{"FAKE_AGENT_DIALOG", "api-key"}}, dir + "/log");
  w.send("init_worker", {{"agent", {{"name", "a"}}}}, "i");
  w.send("deliver_trellan", delivery("d1", "first message"), "r1");
  w.send("deliver_trellan", delivery("d2", "second message"), "r2");
  auto blocked = w.wait_type("agent_blocked_on_dialog", 15s);
  ASSERT_TRUE(blocked) << w.stream_text();
  EXPECT_EQ((*blocked)["payload"],
            Json({{"dialog", "Detected a custom API key in your environment"}, {"kind", "claude_api_key"}}));
  w.send("snapshot_pty", {{"format", "plain"}}, "s");
  auto shot = w.wait_for([](const Json& f) { return f["type"] == "snapshot_response"; });
  ASSERT_TRUE(shot);
  EXPECT_EQ((*shot)["payload"]["waiting_on_dialog"], "Detected a custom API key in your environment");
  // The person picks "Yes".
  w.send("write_pty", {{"data", "\x1b[A\r"}}, "p");
  for (std::string id : {"d1", "d2"}) {
    auto verified = w.wait_for(
        [&](const Json& f) { return f["type"] == "delivery_verified" && f["payload"]["delivery_id"] == id; },
        30s);
    ASSERT_TRUE(verified) << id << "\n" << w.stream_text();
  }
  const std::string shown = w.stream_text();
  EXPECT_NE(shown.find("key choice: yes"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("dialog got:"), std::string::npos) << shown;  // nothing typed into the dialog
  EXPECT_LT(shown.find("first message"), shown.find("second message"));
  auto frames = w.frames();
  size_t cleared = index_of(frames, "agent_dialog_cleared");
  ASSERT_NE(cleared, std::string::npos);
  EXPECT_EQ(frames[cleared]["payload"]["dialog"], "Detected a custom API key in your environment");
  // Ready and typing only after the person's answer.
  EXPECT_LT(cleared, index_of(frames, "worker_ready"));
  EXPECT_LT(cleared, index_of(frames, "delivery_injected", "d1"));
  EXPECT_EQ(w.frames_of("agent_blocked_on_dialog").size(), 1u);
}

}  // namespace
}  // namespace atb_test
