// Deliveries through the whole worker: queued, typed, verified by echo or by
// the time-out fallback, and repeats of an acknowledged delivery.
#include <gtest/gtest.h>

#include <algorithm>

#include "e2e/pty_worker/worker_process.hpp"
#include "fakes/process_runner.hpp"

namespace atb_test {
namespace {

Json delivery(const std::string& id, const std::string& body, const std::string& mode = "wait") {
  return {{"delivery_id", id}, {"event_id", "ev-" + id},  {"from", "bob"},         {"target", "alice"},
          {"body", body},      {"workspace_id", nullptr}, {"injection_mode", mode}};
}

bool is(const Json& f, const std::string& type, const std::string& id) {
  return f["type"] == type && f["payload"].value("delivery_id", "") == id;
}

TEST(PtyWorkerDelivery, EchoedDeliveryIsQueuedInjectedAckedAndVerified) {
  std::string log = make_temp_dir("ptyw") + "/input";
  WorkerProcess w({"--agent-name", "alice", fake_echo_agent()}, {{"FAKE_INPUT_LOG", log}});
  w.send("deliver_trellan", delivery("d1", "please review the patch"), "req-1");
  size_t queued_at = 0, injected_at = 0, ack_at = 0, verified_at = 0;
  auto queued = w.wait_for([](const Json& f) { return is(f, "delivery_queued", "d1"); }, 15s, 0, &queued_at);
  ASSERT_TRUE(queued);
  EXPECT_TRUE((*queued)["request_id"].is_null());
  EXPECT_EQ((*queued)["payload"]["event_id"], "ev-d1");
  EXPECT_EQ((*queued)["payload"]["worker_name"], "alice");
  EXPECT_TRUE((*queued)["payload"]["timestamp"].is_number_unsigned());
  auto injected =
      w.wait_for([](const Json& f) { return is(f, "delivery_injected", "d1"); }, 15s, 0, &injected_at);
  ASSERT_TRUE(injected);
  auto ack = w.wait_for([](const Json& f) { return is(f, "delivery_ack", "d1"); }, 15s, 0, &ack_at);
  ASSERT_TRUE(ack);
  EXPECT_EQ((*ack)["request_id"], "req-1");
  EXPECT_EQ((*ack)["payload"], Json({{"delivery_id", "d1"}, {"event_id", "ev-d1"}}));
  auto verified =
      w.wait_for([](const Json& f) { return is(f, "delivery_verified", "d1"); }, 15s, 0, &verified_at);
  ASSERT_TRUE(verified);
  EXPECT_TRUE((*verified)["request_id"].is_null());
  EXPECT_EQ((*verified)["payload"], Json({{"delivery_id", "d1"}, {"event_id", "ev-d1"}}));
  EXPECT_LT(queued_at, injected_at);
  EXPECT_LT(injected_at, ack_at);
  EXPECT_LT(ack_at, verified_at);

  // The agent received the message text, then one carriage return.
  std::string typed = wait_file(log, [](const std::string& s) { return !s.empty() && s.back() == '\r'; });
  ASSERT_FALSE(typed.empty());
  EXPECT_EQ(typed.back(), '\r');
  EXPECT_EQ(typed.find('\r'), typed.size() - 1);
  EXPECT_NE(typed.find("please review the patch"), std::string::npos) << typed;
  EXPECT_NE(typed.find("bob"), std::string::npos) << typed;
  // Its echo came as a terminal shows it: each line feed as CR LF.
  std::string shown;
  for (char c : typed.substr(0, typed.size() - 1)) {
    if (c == '\n') shown.push_back('\r');
    shown.push_back(c);
  }
  ASSERT_NE(shown.find("\r\n"), std::string::npos);
  EXPECT_TRUE(w.wait_for([&](const Json&) { return w.stream_text().find(shown) != std::string::npos; }));

  // A retry of the acknowledged delivery is acknowledged again, not typed again.
  w.send("deliver_trellan", delivery("d1", "please review the patch"), "req-retry");
  auto again =
      w.wait_for([](const Json& f) { return f["type"] == "delivery_ack" && f["request_id"] == "req-retry"; });
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["payload"], Json({{"delivery_id", "d1"}, {"event_id", "ev-d1"}}));
  w.send("ping", Json::object(), "sync");
  ASSERT_TRUE(w.wait_type("pong"));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(read_file(log), typed);
  EXPECT_EQ(w.frames_of("delivery_queued").size(), 1u);
  EXPECT_EQ(w.frames_of("delivery_injected").size(), 1u);
}

TEST(PtyWorkerDelivery, DuplicateWhilePendingIsSkippedAndTwoDeliveriesKeepTheirOrder) {
  std::string log = make_temp_dir("ptyw") + "/input";
  WorkerProcess w({fake_echo_agent()}, {{"FAKE_INPUT_LOG", log}});
  w.send("deliver_trellan", delivery("a", "first message"), "r-a");
  w.send("deliver_trellan", delivery("a", "first message"), "r-a2");
  w.send("deliver_trellan", delivery("b", "second message", "steer"), "r-b");
  ASSERT_TRUE(w.wait_for([](const Json& f) { return is(f, "delivery_verified", "b"); }));
  EXPECT_EQ(w.frames_of("delivery_queued").size(), 2u);
  auto injected = w.frames_of("delivery_injected");
  ASSERT_EQ(injected.size(), 2u);
  EXPECT_EQ(injected[0]["payload"]["delivery_id"], "a");
  EXPECT_EQ(injected[1]["payload"]["delivery_id"], "b");
  std::string typed = read_file(log);
  auto first = typed.find("first message");
  auto esc = typed.find("\x1b\x1b");
  auto second = typed.find("second message");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, esc);  // steer presses ESC ESC before its own text
  EXPECT_LT(esc, second);
}

TEST(PtyWorkerDelivery, MissingEchoFallsBackAfterTheWindow) {
  WorkerProcess w({fake_echo_agent()}, {{"FAKE_NO_ECHO", "1"}});
  w.send("deliver_trellan", delivery("q", "nobody echoes this"), "req-q");
  auto injected = w.wait_for([](const Json& f) { return is(f, "delivery_injected", "q"); });
  ASSERT_TRUE(injected);
  auto t0 = std::chrono::steady_clock::now();
  auto verified = w.wait_for([](const Json& f) { return is(f, "delivery_verified", "q"); }, 20s);
  ASSERT_TRUE(verified);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 4500ms);
  EXPECT_EQ((*verified)["request_id"], "req-q");
  EXPECT_EQ((*verified)["payload"], Json({{"delivery_id", "q"},
                                          {"event_id", "ev-q"},
                                          {"reason", "echo not detected within 5s window"},
                                          {"verification", "timeout_fallback"}}));
  auto acks = w.frames_of("delivery_ack");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0]["request_id"], "req-q");
}

// The watchdog's deadlines come due while nothing else happens: an agent
// that stays silent after a delivery has Enter pressed again, by an otherwise
// idle worker, once its wait has passed.
TEST(PtyWorkerDelivery, SilentAgentHasEnterPressedAgainByAnIdleWorker) {
  std::string log = make_temp_dir("ptyw") + "/input";
  WorkerProcess w({fake_echo_agent()}, {{"FAKE_NO_ECHO", "1"}, {"FAKE_INPUT_LOG", log}});
  w.send("deliver_trellan", delivery("n", "is anybody there"), "req-n");
  ASSERT_TRUE(w.wait_for([](const Json& f) { return is(f, "delivery_verified", "n"); }, 20s));
  auto crs = [](const std::string& s) { return std::count(s.begin(), s.end(), '\r'); };
  std::string typed = wait_file(log, [&](const std::string& s) { return crs(s) >= 1; });
  ASSERT_EQ(crs(typed), 1) << typed;
  // No output, no frame: only the watchdog's own deadline can wake the worker now.
  std::string nudged = wait_file(
      log, [&](const std::string& s) { return crs(s) >= 2; }, 30s);
  ASSERT_EQ(crs(nudged), 2) << "Enter was not pressed again";
  EXPECT_EQ(nudged.substr(typed.size()), "\r");
  EXPECT_EQ(w.frames_of("delivery_injected").size(), 1u);
}

}  // namespace
}  // namespace atb_test

namespace atb_test {
namespace {

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A message holding a "/exit" line, shown again by the agent after it was
// verified, is the message's text, not the agent asking to end.
TEST(PtyWorkerDelivery, ExitLineInsideATypedMessageNeverEndsTheAgent) {
  WorkerProcess w({fake_echo_agent()});
  w.send("deliver_trellan", delivery("x", "please stop\n/exit\nthanks"), "rx");
  ASSERT_TRUE(w.wait_for([](const Json& f) { return is(f, "delivery_verified", "x"); }));
  // Ctrl-L: the agent redraws its screen, the message included.
  w.send("write_pty", {{"data", "\x0c"}});
  ASSERT_TRUE(w.wait_for([&](const Json&) { return count_of(w.stream_text(), "\r\n/exit\r\n") >= 2; }));
  w.send("ping", Json::object(), "after");
  ASSERT_TRUE(w.wait_for([](const Json& f) { return f["type"] == "pong"; }));
  EXPECT_TRUE(w.frames_of("agent_exit").empty());
  EXPECT_TRUE(w.frames_of("worker_exited").empty());
}

}  // namespace
}  // namespace atb_test

namespace atb_test {
namespace {

// Control characters in any outside value never reach the agent as keys:
// the only carriage return it gets is the worker's own Enter.
TEST(PtyWorkerDelivery, ControlCharactersOfEveryValueNeverReachTheAgent) {
  std::string log = make_temp_dir("ptyw") + "/input";
  WorkerProcess w({fake_echo_agent()}, {{"FAKE_INPUT_LOG", log}});
  w.send("deliver_trellan",
         {{"delivery_id", "c"},
          {"event_id", "ev\r1"},
          {"from", "bo\x1b[2Jb"},
          {"target", "al\rice"},
          {"body", "hi\r\x03there"},
          {"workspace_id", "ws\r9"},
          {"workspace_alias", "ac\x1bme\r"}},
         "rc");
  ASSERT_TRUE(w.wait_for([](const Json& f) { return is(f, "delivery_injected", "c"); }));
  std::string typed = wait_file(log, [](const std::string& s) { return !s.empty() && s.back() == '\r'; });
  ASSERT_FALSE(typed.empty());
  EXPECT_EQ(typed.find('\r'), typed.size() - 1) << typed;
  EXPECT_EQ(typed.find('\x1b'), std::string::npos) << typed;
  EXPECT_EQ(typed.find('\x03'), std::string::npos) << typed;
  EXPECT_NE(typed.find("[acme / ev1]: hithere"), std::string::npos) << typed;
}

}  // namespace
}  // namespace atb_test
