// Inbound service messages in a whole wrap session: the exact text typed into
// the agent, echo verification, the filters, and a lost echo.
#include <gtest/gtest.h>

#include <csignal>

#include "broker/terminal/injection.hpp"
#include "e2e/wrap/wrap_fixture.hpp"

namespace atb_test {
namespace {

using nlohmann::json;

json channel_message(const std::string& id, const std::string& from, const std::string& text) {
  return {
      {"type", "message.created"}, {"channel", "general"}, {"text", text}, {"from", from}, {"event_id", id}};
}

TEST(WrapInbound, PushedMessageIsTypedExactlyOnceAndVerified) {
  for (bool skip : {false, true}) {
    SCOPED_TRACE(skip ? "skip prompt" : "full reminder");
    WrapWorld world;
    auto o = world.options({"codex"});
    if (skip) o.env["TRELLAN_SKIP_PROMPT"] = "1";
    WrapTerminal wrap(std::move(o));
    ASSERT_TRUE(wrap.wait_err("[agent-trellan] ready\n")) << wrap.err_text();
    ASSERT_TRUE(world.push(channel_message("ev-1", "alice", "please review")));
    ASSERT_TRUE(wrap.wait_err("wrap: delivery echo verified")) << wrap.err_text();
    std::string expected =
        atb::terminal::format_injection("alice", "ev-1", "please review", "#general", !skip, true,
                                        std::nullopt, world.workspace_id, std::nullopt);
    EXPECT_EQ(world.typed(), expected + "\r");
    EXPECT_EQ(wrap.err_text().find("verification failed"), std::string::npos);
    wrap.signal(SIGINT);
    EXPECT_EQ(wrap.wait_exit(), 0);
  }
}

TEST(WrapInbound, DuplicatesSelfEchoesAndForeignDirectMessagesAreDropped) {
  WrapWorld world;
  WrapTerminal wrap(world.options({"codex"}));
  ASSERT_TRUE(wrap.wait_err("[agent-trellan] ready\n")) << wrap.err_text();
  const json events[] = {
      channel_message("ev-a", "alice", "first-body"),
      channel_message("ev-a", "alice", "duplicate-body"),
      channel_message("ev-b", "CODEX", "self-body"),
      {{"type", "message.created"},
       {"conversation_id", "dm_other"},
       {"text", "foreign-dm"},
       {"from", "bob"},
       {"event_id", "ev-c"}},
      {{"type", "presence.updated"}, {"agent_name", "bob"}, {"status", "online"}},
      channel_message("ev-z", "alice", "last-body"),
  };
  for (const auto& e : events) ASSERT_TRUE(world.push(e));
  ASSERT_TRUE(world.wait_typed("last-body")) << world.typed();
  auto typed = world.typed();
  EXPECT_EQ(count_of(typed, "first-body"), 1u);
  for (const char* dropped : {"duplicate-body", "self-body", "foreign-dm"})
    EXPECT_EQ(typed.find(dropped), std::string::npos) << dropped;
  auto err = wrap.err_text();
  EXPECT_NE(err.find("dedup: skipping trellan event"), std::string::npos);
  EXPECT_NE(err.find("skipping self-echo in wrap mode"), std::string::npos);
  EXPECT_NE(err.find("skipping DM \u2014 agent not in participants"), std::string::npos) << err;
  wrap.signal(SIGTERM);
  EXPECT_EQ(wrap.wait_exit(), 0);
}

TEST(WrapInbound, LostEchoIsGivenUpAndNeverTypedAgain) {
  WrapWorld world;
  auto o = world.options({"codex"});
  o.env["FAKE_NO_ECHO"] = "1";
  WrapTerminal wrap(std::move(o));
  ASSERT_TRUE(wrap.wait_err("[agent-trellan] ready\n")) << wrap.err_text();
  ASSERT_TRUE(world.push(channel_message("ev-lost", "alice", "unseen-body")));
  ASSERT_TRUE(wrap.wait_err("wrap: delivery verification failed after max retries")) << wrap.err_text();
  // A later message goes through the same pump: by then any retry would show.
  ASSERT_TRUE(world.push(channel_message("ev-next", "alice", "next-body")));
  ASSERT_TRUE(world.wait_typed("next-body"));
  EXPECT_EQ(count_of(world.typed(), "unseen-body"), 1u);
  wrap.signal(SIGINT);
  EXPECT_EQ(wrap.wait_exit(), 0);
}

}  // namespace
}  // namespace atb_test
