// Deliveries into an input box drawn as full-screen agent programs draw it:
// bracketed paste, a box redrawn with cursor moves and wrapped rows, an Enter
// that may not take at once. Each message must become one prompt, in order,
// verified by its echo on the screen.
#include <gtest/gtest.h>

#include "e2e/pty_worker/worker_process.hpp"
#include "fakes/process_runner.hpp"

namespace atb_test {
namespace {

Json delivery(const std::string& id, const std::string& body) {
  return {{"delivery_id", id}, {"event_id", "ev-" + id},  {"from", "bob"},        {"target", "alice"},
          {"body", body},      {"workspace_id", nullptr}, {"injection_mode", "wait"}};
}

std::vector<std::string> prompts(const std::string& path) {
  std::vector<std::string> out;
  std::string all = read_file(path);
  size_t from = 0;
  for (size_t nl; (nl = all.find('\n', from)) != std::string::npos; from = nl + 1) {
    out.push_back(Json::parse(all.substr(from, nl - from)).get<std::string>());
  }
  return out;
}

std::string fake_agent() { return std::string(ATB_FAKES_DIR) + "/fake-agent"; }

struct BoxCase {
  const char* name;
  std::map<std::string, std::string> env;
};

class InputBox : public ::testing::TestWithParam<BoxCase> {};

TEST_P(InputBox, TwoMultiLineMessagesBecomeTwoPromptsVerifiedByTheirEcho) {
  std::string log = make_temp_dir("ptyw") + "/prompts";
  auto env = GetParam().env;
  env["FAKE_AGENT_BOX"] = "1";
  env["FAKE_AGENT_PROMPT_LOG"] = log;
  WorkerProcess w({"--agent-name", "alice", fake_agent()}, env);
  w.send("deliver_trellan", delivery("m1", "first line of the first\nsecond line of the first"), "r1");
  w.send("deliver_trellan", delivery("m2", "first line of the second\nsecond line of the second"), "r2");
  for (const char* id : {"m1", "m2"}) {
    auto verified = w.wait_for(
        [&](const Json& f) { return f["type"] == "delivery_verified" && f["payload"]["delivery_id"] == id; },
        20s);
    ASSERT_TRUE(verified) << id;
    // Seen on the screen, not the time-out fallback; the Enter took.
    EXPECT_EQ((*verified)["payload"], Json({{"delivery_id", id}, {"event_id", std::string("ev-") + id}}));
  }
  std::string text = wait_file(log, [](const std::string& s) {
    return std::count(s.begin(), s.end(), '\n') >= 2;
  });
  auto got = prompts(log);
  ASSERT_EQ(got.size(), 2u) << text;
  EXPECT_NE(got[0].find("[ev-m1]: first line of the first\nsecond line of the first"), std::string::npos)
      << got[0];
  EXPECT_EQ(got[0].find("ev-m2"), std::string::npos) << got[0];
  EXPECT_NE(got[1].find("[ev-m2]: first line of the second\nsecond line of the second"), std::string::npos)
      << got[1];
  EXPECT_EQ(got[0].find("\x1b"), std::string::npos);
}

// The same text already on the screen (an earlier prompt, redrawn with every
// key) is not the echo of a message typed now: a box that no longer shows what
// is typed gets the time-out fallback, and the message is still submitted.
TEST(InputBoxEcho, TextAlreadyOnTheScreenBeforeTypingDoesNotVerify) {
  std::string log = make_temp_dir("ptyw") + "/prompts";
  WorkerProcess w({"--agent-name", "alice", fake_agent()},
                  {{"FAKE_AGENT_BOX", "1"}, {"FAKE_AGENT_BOX_ECHO_LIMIT", "2"}, {"FAKE_AGENT_PROMPT_LOG", log}});
  auto verified = [&](const std::string& id) {
    return w.wait_for(
        [&](const Json& f) { return f["type"] == "delivery_verified" && f["payload"]["delivery_id"] == id; },
        20s);
  };
  // The first carries the long reminder; the second and third are typed alike.
  Json same = delivery("same", "the same words\nagain");
  Json first = delivery("m1", "a first message");
  w.send("deliver_trellan", first, "r1");
  ASSERT_TRUE(verified("m1"));
  Json second = same;
  second["delivery_id"] = "m2";
  w.send("deliver_trellan", second, "r2");
  auto v2 = verified("m2");
  ASSERT_TRUE(v2);
  EXPECT_FALSE((*v2)["payload"].contains("verification")) << *v2;
  Json third = same;
  third["delivery_id"] = "m3";
  w.send("deliver_trellan", third, "r3");
  auto v3 = verified("m3");
  ASSERT_TRUE(v3);
  EXPECT_EQ((*v3)["payload"].value("verification", ""), "timeout_fallback") << *v3;
  wait_file(log, [](const std::string& s) { return std::count(s.begin(), s.end(), '\n') >= 3; });
  auto got = prompts(log);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1], got[2]);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, InputBox,
    ::testing::Values(BoxCase{"EnterTakesAtOnce", {}},
                      // The first Enter is lost: the text stays in the box until pressed again.
                      BoxCase{"FirstEnterLost", {{"FAKE_AGENT_IGNORE_ENTER", "1"}}},
                      // A carriage return right after typed keys is a line break, as
                      // with programs that tell a paste by its speed.
                      BoxCase{"EnterSoonAfterKeysIsALineBreak", {{"FAKE_AGENT_PASTE_BURST_MS", "300"}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace atb_test
