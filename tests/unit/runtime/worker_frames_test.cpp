// What the broker does with each frame a worker sends.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "broker/runtime/continuity_command.hpp"
#include "broker/loop_state/runtime_utils.hpp"
#include "broker/worker/status_snapshot.hpp"
#include "support/loop_state_fixture.hpp"

namespace {

using atb_test::LoopStateFixture;
using nlohmann::json;
using namespace atb::runtime;
using namespace std::chrono_literals;

// Without a payload the key is left out altogether rather than set to null, which lets the tests
// tell a missing payload from an empty one.
json frame(const std::string& type, std::optional<json> payload = std::nullopt) {
  json f = {{"v", 2}, {"type", type}, {"request_id", nullptr}};
  if (payload) f["payload"] = *payload;
  return f;
}

// The two attempts come back in the failure event, and a retry time of now makes any later
// postponement measurable.
PendingDelivery pending(const std::string& worker, const std::string& id, const std::string& event) {
  PendingDelivery p;
  p.worker_name = worker;
  p.delivery.delivery_id = id;
  p.delivery.event_id = event;
  p.delivery.from = "alice";
  p.delivery.target = worker;
  p.attempts = 2;
  p.next_retry_at = SteadyClock::now();
  return p;
}

// Reduces events to their kinds so that a test can check which came and in what order. An event
// without a kind gives an empty string instead of throwing.
std::vector<std::string> kinds(const std::vector<json>& events) {
  std::vector<std::string> out;
  for (auto& e : events) out.push_back(e.value("kind", ""));
  return out;
}

TEST(WorkerFrames, IgnoredFramesLeaveNoTrace) {
  LoopStateFixture f;
  f.add_worker("w");
  // In turn: no type, a type that is not a string, an unknown type, a reply type without the
  // underscore before "response", two delivery frames without a payload, and a frame that is not
  // an object.
  for (const auto& bad : {json{{"payload", 1}}, json{{"type", 5}}, frame("something_else"), frame("response"),
                          frame("delivery_ack"), frame("delivery_active"), json("text")}) {
    f.frame("w", bad);
    EXPECT_TRUE(f.take_events().empty()) << bad.dump();
  }
}

TEST(WorkerFrames, ReadyStreamErrorAndExitEvents) {
  LoopStateFixture f;
  atb::types::AgentSpec spec;
  spec.cli = "claude";
  spec.model = "m1";
  spec.provider = atb::protocol::HeadlessProvider::Claude;
  auto& h = f.add_worker("w", spec);
  f.frame("w", frame("worker_ready", json{{"pid", 4321}}));
  // 4294967296 is 2 to the power 32, one more than an unsigned 32-bit number can hold, so the
  // earlier pid has to survive. The runtime of the same frame is still taken.
  f.frame("w", frame("worker_ready", json{{"pid", 4294967296}, {"runtime", "headless"}}));
  // No worker of this name was added. The event is sent all the same, with null for what the
  // worker's entry would have supplied.
  f.frame("ghost", frame("worker_ready"));
  auto ev = f.take_events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(
      ev[0].dump(),
      R"({"cli":"claude","kind":"worker_ready","model":"m1","name":"w","pid":4321,"provider":"claude","runtime":"pty","sessionId":null})");
  EXPECT_EQ(ev[1]["pid"], 4321);  // out of range: unchanged
  EXPECT_EQ(ev[1]["runtime"], "headless");
  EXPECT_EQ(
      ev[2].dump(),
      R"({"cli":null,"kind":"worker_ready","model":null,"name":"ghost","pid":null,"provider":null,"runtime":"pty","sessionId":null})");
  EXPECT_EQ(h.host_pid, 4321u);

  auto before = h.last_activity;
  // Set to Idle by hand so that the change to Working can only come from the stream frame.
  h.current_state = atb::worker::WorkerActivityState::Idle;
  f.frame("w", frame("worker_stream", json{{"chunk", "hi"}}));
  EXPECT_GT(h.last_activity, before);
  EXPECT_EQ(h.current_state, atb::worker::WorkerActivityState::Working);
  f.frame("w", frame("worker_error", json{{"message", "boom"}}));
  // The reason is a number, not text, so both the event and the worker's handle get "unknown".
  f.frame("w", frame("agent_exit", json{{"reason", 3}}));
  ev = f.take_events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].dump(), R"({"chunk":"hi","kind":"worker_stream","name":"w","stream":"stdout"})");
  // The payload is passed on whole under "error", not reduced to its message.
  EXPECT_EQ(ev[1].dump(), R"({"error":{"message":"boom"},"kind":"worker_error","name":"w"})");
  EXPECT_EQ(ev[2]["reason"], "unknown");
  EXPECT_EQ(h.exit_reason, "unknown");
}

TEST(WorkerFrames, InitialTaskIsTriedOnceAtTheFirstReady) {
  LoopStateFixture f;
  f.add_worker("w");
  f.state().workers.initial_tasks["w"] = "do it";
  f.frame("w", frame("worker_ready"));
  // The entry is gone after the first ready frame, so the second has no task left to try.
  EXPECT_TRUE(f.state().workers.initial_tasks.empty());
  f.frame("w", frame("worker_ready"));
  // One event for each ready frame; trying the task adds none of its own.
  EXPECT_EQ(f.take_events().size(), 2u);
}

TEST(WorkerFrames, DeliveryLifecycle) {
  LoopStateFixture f;
  f.add_worker("w");
  // The wait after a progress frame is the retry interval but at least 5 seconds: 1000 ms gives 5
  // s here, and 8000 ms below gives 8 s.
  f.state().delivery_retry_interval = 1000ms;
  f.state().pending_deliveries["d1"] = pending("w", "d1", "e1");
  auto t0 = SteadyClock::now();
  f.frame("w", frame("delivery_queued", json{{"delivery_id", "d1"}, {"event_id", "e1"}}));
  auto next = f.state().pending_deliveries["d1"].next_retry_at;
  EXPECT_GE(next - t0, 5s);
  // The upper bound leaves a second for a slow run, since t0 was taken before the frame was
  // handled.
  EXPECT_LT(next - t0, 6s);
  f.state().delivery_retry_interval = 8000ms;
  // The event id is left out here, and the delivery id alone is enough to postpone the retry.
  f.frame("w", frame("delivery_injected", json{{"delivery_id", "d1"}}));
  EXPECT_GE(f.state().pending_deliveries["d1"].next_retry_at - t0, 8s);

  // Another event of the same delivery id leaves it pending.
  f.frame("w", frame("delivery_ack", json{{"delivery_id", "d1"}, {"event_id", "other"}}));
  EXPECT_TRUE(f.state().pending_deliveries.count("d1"));
  // Throws away the events so far so that the next check sees only the matching ack and what
  // follows.
  f.take_events();
  // This ack matches both ids, so it removes the delivery and adds the confirmation right behind
  // its own event. The verified frame then finds nothing pending and yields only itself.
  f.frame("w", frame("delivery_ack", json{{"delivery_id", "d1"}, {"event_id", "e1"}, {"timestamp", 7}}));
  f.frame("w", frame("delivery_verified", json{{"delivery_id", "d1"}, {"event_id", "e1"}}));
  auto ev = f.take_events();
  EXPECT_EQ(kinds(ev),
            (std::vector<std::string>{"delivery_ack", "message_delivery_confirmed", "delivery_verified"}));
  // The frame names neither sender nor target; both come from the pending delivery, so they must
  // be read before it is removed.
  EXPECT_EQ(ev[1]["from"], "alice");
  EXPECT_EQ(ev[1]["to"], "w");
  EXPECT_FALSE(f.state().pending_deliveries.count("d1"));

  f.state().pending_deliveries["d2"] = pending("w", "d2", "e2");
  f.frame("w", frame("delivery_failed", json{{"delivery_id", "d2"}, {"event_id", "e2"}}));
  // The failure of d2 is remembered, so a late ack for the same delivery and event is swallowed:
  // the list below holds no delivery_ack.
  f.frame("w", frame("delivery_ack", json{{"delivery_id", "d2"}, {"event_id", "e2"}}));
  ev = f.take_events();
  EXPECT_EQ(kinds(ev), (std::vector<std::string>{"delivery_failed", "message_delivery_failed"}));
  EXPECT_EQ(ev[0]["reason"], "unknown");
  // The count comes from pending(), not from the frame.
  EXPECT_EQ(ev[1]["attempts"], 2);
  EXPECT_EQ(ev[1]["lastError"], "unknown");

  // Not pending: no typed event and no record, so a later ack is handled normally.
  f.frame("w", frame("delivery_failed", json{{"delivery_id", "d3"}, {"reason", "x"}}));
  f.frame("w", frame("delivery_ack", json{{"delivery_id", "d3"}, {"event_id", "e3"}}));
  EXPECT_EQ(kinds(f.take_events()), (std::vector<std::string>{"delivery_failed", "delivery_ack"}));
  // The id is a number and matches no delivery, yet the ack is still passed on, unlike one that
  // has no payload at all.
  f.frame("w", frame("delivery_ack", json{{"delivery_id", 5}}));
  EXPECT_EQ(kinds(f.take_events()), (std::vector<std::string>{"delivery_ack"}));
}

TEST(WorkerFrames, AgentStatesReachTheStreamAndNeverWait) {
  LoopStateFixture::Options o;
  // With room for a single command, the second idle frame already meets a full channel. The frames
  // are handled on this thread, which also empties the channel later, so waiting for room would
  // hang the test.
  o.commands_capacity = 1;
  LoopStateFixture f(o);
  auto& h = f.add_worker("w");
  for (int i = 0; i < 20; ++i) f.frame("w", frame("agent_idle", json{{"idle_secs", 90}}));
  EXPECT_EQ(h.current_state, atb::worker::WorkerActivityState::Idle);
  auto ev = f.take_events();
  // Events are not subject to that limit: all 20 arrive although 19 commands are lost.
  ASSERT_EQ(ev.size(), 20u);
  EXPECT_EQ(ev[0]["idle_secs"], 90);
  auto since = ev[0]["since"].get<std::string>();
  EXPECT_TRUE(since.ends_with("Z"));
  // Taking the one command also makes room for the blocked state sent below.
  auto cmds = f.take_commands();
  ASSERT_EQ(cmds.size(), 1u);  // the rest found the channel full and were dropped
  EXPECT_EQ(cmds[0].value["state"], "idle");
  EXPECT_EQ(cmds[0].value["reason"], "idle_threshold");

  f.frame("w", frame("agent_blocked_on_send", json{{"blocked_secs", 12}, {"pending_delivery_count", 2}}));
  EXPECT_EQ(h.current_state, atb::worker::WorkerActivityState::BlockedOnSend);
  ev = f.take_events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].dump(),
            R"({"blocked_secs":12,"kind":"agent_blocked_on_send","name":"w","pending_delivery_count":2})");
  // The worker's state BlockedOnSend goes out under another word, "stuck".
  EXPECT_EQ(f.take_commands()[0].value["state"], "stuck");

  // Percentages are held within 0 to 100, so 150 becomes 100 and -5 becomes 0. The text "40" is
  // not parsed and counts as 0, while the number 40 passes unchanged.
  for (auto [pct, expected] : std::vector<std::pair<json, int>>{{150, 100}, {-5, 0}, {"40", 0}, {40, 40}}) {
    f.frame("w", frame("agent_context_low", json{{"pct", pct}}));
    EXPECT_EQ(h.context_budget_pct, expected);
    EXPECT_EQ(f.take_events()[0]["pct"], expected);
  }
}

TEST(WorkerFrames, RepliesReachTheirCaller) {
  LoopStateFixture f;
  // Registers a waiting request for worker w and hands back the end on which its reply arrives.
  // The sender lives in the pending map until a reply takes it out; the 5-second deadline is far
  // enough away not to matter here.
  auto make = [&](const std::string& id) {
    auto shot = atb::net::make_oneshot<WorkerReply>();
    f.state().pending_worker_requests[id] =
        PendingWorkerRequest{"w", "snapshot", SteadyClock::now() + 5s, std::move(shot.sender)};
    // The receiver is a member of shot, which a plain return would copy, so it has to be moved
    // explicitly.
    return std::move(shot.receiver);
  };
  auto r1 = make("r1");
  f.frame("w", json{{"type", "snapshot_response"}, {"request_id", "r1"}, {"payload", {{"rows", 2}}}});
  EXPECT_EQ(std::get<json>(*r1.try_take().value), json({{"rows", 2}}));
  EXPECT_TRUE(f.state().pending_worker_requests.empty());
  auto r2 = make("r2");
  // The bare suffix is enough to count as a reply, and a missing payload reaches the caller as
  // JSON null, not as an error.
  f.frame("w", json{{"type", "_response"}, {"request_id", "r2"}});
  EXPECT_TRUE(std::get<json>(*r2.try_take().value).is_null());
  auto r3 = make("r3");
  // When a reply carries both a payload and an error, the error wins.
  f.frame("w", json{{"type", "x_response"},
                    {"request_id", "r3"},
                    {"payload", 1},
                    {"error", {{"code", "invalid_format"}, {"message", "bad"}}}});
  EXPECT_EQ(std::get<WorkerCallError>(*r3.try_take().value), (WorkerCallError{"invalid_format", "bad"}));
  // The mere presence of "error" makes the call fail, even when it is null. Whatever lacks a
  // usable code and message gets the general pair below.
  for (const auto& err : {json("s"), json::object(), json(nullptr)}) {
    auto r = make("r4");
    f.frame("w", json{{"type", "x_response"}, {"request_id", "r4"}, {"error", err}});
    EXPECT_EQ(std::get<WorkerCallError>(*r.try_take().value),
              (WorkerCallError{"worker_error", "worker reported an error"}));
  }
  auto r5 = make("5");
  // Neither frame answers request "5": the number 5 is not turned into text, and "xresponse" lacks
  // the underscore. The caller goes on waiting.
  f.frame("w", json{{"type", "x_response"}, {"request_id", 5}});
  f.frame("w", json{{"type", "xresponse"}, {"request_id", "5"}});
  EXPECT_TRUE(f.state().pending_worker_requests.count("5"));
}

TEST(WorkerFrames, ContinuitySaveLoadAndBadNames) {
  LoopStateFixture f;
  f.add_worker("w");
  f.state().broker_state.agents["w"].initial_task = "build";
  // No content is given, so the saved summary is an empty string, while the task comes from the
  // agent's entry in the broker state.
  f.frame("w", frame("continuity_command", json{{"action", "save"}}));
  auto path = continuity_dir(f.state().runtime_paths.state_path) / "w.json";
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Compared as text, not as parsed JSON, so the indent of two, the key order and the missing
  // final newline are checked as well.
  EXPECT_EQ(text,
            "{\n  \"agent_name\": \"w\",\n  \"cli\": null,\n  \"initial_task\": \"build\",\n  "
            "\"lifetime_seconds\": "
            "null,\n  \"message_history\": [],\n  \"released_at\": null,\n  \"summary\": \"\"\n}");
  // The agent's name becomes a file name, so separators and the dot names must be turned down
  // before anything is written.
  for (const char* bad : {"a/b", "a\\b", "..", "."}) {
    f.frame(bad, frame("continuity_command", json{{"action", "save"}, {"content", "x"}}));
    EXPECT_FALSE(std::filesystem::exists(continuity_dir(f.state().runtime_paths.state_path) / "b.json"));
  }
  // Counts the directory's entries: the file saved for w is the only one, so the refused names
  // left nothing under any other name either.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);

  // Notes longer than any short-string buffer come through whole: the handler
  // keeps its own copy of the frame's texts.
  const std::string notes = "remember the plan\nthen the second step, which needs a longer note";
  f.frame("w", frame("continuity_command", json{{"action", "save"}, {"content", notes}}));
  std::ifstream again(path);
  // With exceptions turned off, a broken file gives a discarded value, which the next assertion
  // reports as an ordinary failure.
  auto saved = json::parse(again, nullptr, false);
  ASSERT_TRUE(saved.is_object());
  EXPECT_EQ(saved["summary"], notes);
}

TEST(WorkerFrames, ContinuityContextText) {
  // The history shows two fallbacks: bob's text is taken from "body", and the last message has no
  // sender and is left out.
  json record = {
      {"initial_task", "t"},
      {"summary", "s"},
      {"message_history",
       {{{"from", "alice"}, {"text", "hi"}}, {{"from", "bob"}, {"body", "yo"}}, {{"text", "lone"}}}}};
  EXPECT_EQ(
      continuity_context_text("w", record),
      "## Continuity Context (from previous session as 'w')\nPrevious task: t\nSession summary: s\nRecent "
      "messages:\n  - alice: hi\n  - bob: yo");
  EXPECT_EQ(continuity_context_text("w", json::object()),
            "## Continuity Context (from previous session as 'w')\nPrevious task: unknown\nSession summary: "
            "no summary");
  EXPECT_TRUE(is_plain_file_name("ok.name"));
  // The explicit length keeps the zero byte; built from the literal alone, the string would end
  // after "a" and be a valid name.
  EXPECT_FALSE(is_plain_file_name(std::string("a\0b", 3)));
}

}  // namespace

namespace {

// An agent waiting on a start-up dialog for a person: its status names the
// dialog while it shows, and listeners hear of it and of its end.
TEST(WorkerFrames, StartUpDialogBlockShowsInStatusAndEvents) {
  LoopStateFixture f;
  auto& h = f.add_worker("w");
  const std::string title = "Detected a custom API key in your environment";
  f.frame("w", frame("agent_blocked_on_dialog", json{{"dialog", title}, {"kind", "claude_api_key"}}));
  EXPECT_EQ(h.blocked_dialog, std::optional<std::string>(title));
  EXPECT_EQ(atb::worker::worker_status_snapshot("w", h)["waiting_on_dialog"], title);
  auto ev = f.take_events();
  ASSERT_EQ(ev.size(), 1u);
  // The frame's own "kind" comes out as dialog_kind, because "kind" in an event already names the
  // event.
  EXPECT_EQ(ev[0].dump(), R"({"dialog":"Detected a custom API key in your environment","dialog_kind":)"
                          R"("claude_api_key","kind":"agent_blocked_on_dialog","name":"w"})");
  f.frame("w", frame("agent_dialog_cleared", json{{"dialog", title}, {"kind", "claude_api_key"}}));
  EXPECT_FALSE(h.blocked_dialog);
  EXPECT_TRUE(atb::worker::worker_status_snapshot("w", h)["waiting_on_dialog"].is_null());
  ev = f.take_events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["kind"], "agent_dialog_cleared");
  EXPECT_EQ(ev[0]["dialog"], title);
}

}  // namespace
