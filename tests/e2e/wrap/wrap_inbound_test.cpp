// Inbound service messages in a whole wrap session: the exact text typed into
// the agent, echo verification, the filters, and a lost echo.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "broker/terminal/injection.hpp"
#include "e2e/wrap/wrap_fixture.hpp"

namespace atb_test {
namespace {

using nlohmann::json;

// The channel is fixed to general, the one wrap joins when TRELLAN_CHANNELS is unset, which is why
// the expected prompts name #general.
json channel_message(const std::string& id, const std::string& from, const std::string& text) {
  return {
      {"type", "message.created"}, {"channel", "general"}, {"text", text}, {"from", from}, {"event_id", id}};
}

TEST(WrapInbound, PushedMessageIsTypedExactlyOnceAndVerified) {
  for (bool skip : {false, true}) {
    SCOPED_TRACE(skip ? "skip prompt" : "full reminder");
    // A new world for each pass: typed() returns the whole input log, so a shared one would still
    // hold the first pass's prompt and break the exact comparison.
    WrapWorld world;
    auto o = world.options({"codex"});
    if (skip) o.env["TRELLAN_SKIP_PROMPT"] = "1";
    WrapTerminal wrap(std::move(o));
    ASSERT_TRUE(wrap.wait_err("[agent-trellan] ready\n")) << wrap.err_text();
    ASSERT_TRUE(world.push(channel_message("ev-1", "alice", "please review")));
    ASSERT_TRUE(wrap.wait_err("wrap: delivery echo verified")) << wrap.err_text();
    // Built with format_injection itself, so this checks that the text arrives whole and once, not
    // how it is worded. The fifth argument is the reminder, off when TRELLAN_SKIP_PROMPT is set.
    std::string expected =
        atb::terminal::format_injection("alice", "ev-1", "please review", "#general", !skip, true,
                                        std::nullopt, world.workspace_id, std::nullopt);
    // The echo shows before the agent has read the Enter that follows it.
    ASSERT_TRUE(world.wait_typed(expected + "\r")) << world.typed();
    // The wait above is satisfied by a match anywhere in the log; equality also rules out a second
    // copy and stray bytes around it.
    EXPECT_EQ(world.typed(), expected + "\r");
    EXPECT_EQ(wrap.err_text().find("verification failed"), std::string::npos);
    wrap.signal(SIGINT);
    EXPECT_EQ(wrap.wait_exit(), 0);
  }
}

// A sender's name and a message text from the service reach wrap's log
// (on the terminal at debug level): only their escaped forms get there.
TEST(WrapInbound, ControlsFromTheServiceReachTheLogOnlyEscaped) {
  WrapWorld world;
  WrapTerminal wrap(world.options({"codex"}));
  ASSERT_TRUE(wrap.wait_err("[agent-trellan] ready\n")) << wrap.err_text();
  // The sender's name carries ESC, BEL, U+009B and DEL. A hex escape in a literal runs on through
  // every hex digit, so the character after each one matters: in \x07il the i ends it.
  ASSERT_TRUE(world.push(channel_message("ev-t", "ev\x1b]0;t\x07il\u009b\x7f", "title \x1b]0;owned\x07 \u009b2J")));
  ASSERT_TRUE(world.push(channel_message("ev-z", "alice", "last-body")));
  ASSERT_TRUE(world.wait_typed("last-body")) << world.typed();
  // This clean sender was pushed second on the same ordered stream, so once its line is in the
  // log, the line for the hostile name has been written too.
  ASSERT_TRUE(wrap.wait_err("trellan from alice")) << wrap.err_text();
  // Taken before the signal: the line that ends a session begins with \r, which the loop below
  // would reject.
  const std::string err = wrap.err_text();
  for (std::size_t i = 0; i < err.size(); ++i) {
    const auto c = static_cast<unsigned char>(err[i]);
    // U+0080 to U+009F are encoded in UTF-8 as 0xc2 followed by 0x80 to 0x9f, so U+009B appears as
    // c2 9b. Looking at 0xc2 together with its next byte lets printable characters from U+00A0 up
    // pass.
    const bool c1 = c == 0xc2 && i + 1 < err.size() && static_cast<unsigned char>(err[i + 1]) <= 0x9f;
    ASSERT_FALSE((c < 0x20 && c != '\n') || c == 0x7f || c1)
        << "raw control at " << i << ": " << err.substr(i > 80 ? i - 80 : 0, 160);
  }
  EXPECT_NE(err.find("trellan from ev\\u{1b}]0;t\\u{7}il\\u{9b}\\u{7f} \u2192 #general"), std::string::npos) << err;
  wrap.signal(SIGTERM);
  EXPECT_EQ(wrap.wait_exit(), 0);
}

TEST(WrapInbound, DuplicatesSelfEchoesAndForeignDirectMessagesAreDropped) {
  WrapWorld world;
  WrapTerminal wrap(world.options({"codex"}));
  ASSERT_TRUE(wrap.wait_err("[agent-trellan] ready\n")) << wrap.err_text();
  // The second ev-a has a different text, so only its id can mark it as a duplicate. CODEX differs
  // from the agent's name codex only in case and must still count as its own message. The
  // conversation dm_other is not registered with the fake, so the agent is not among its
  // participants. ev-z comes last to show that everything before it has been handled.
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
  // The agent still logs what it reads but does not echo it, so the prompt arrives while wrap has
  // nothing to verify it by.
  o.env["FAKE_NO_ECHO"] = "1";
  WrapTerminal wrap(std::move(o));
  ASSERT_TRUE(wrap.wait_err("[agent-trellan] ready\n")) << wrap.err_text();
  ASSERT_TRUE(world.push(channel_message("ev-lost", "alice", "unseen-body")));
  ASSERT_TRUE(wrap.wait_err("wrap: delivery verification failed after max retries")) << wrap.err_text();
  // A later message goes through the same pump: by then any retry would show.
  ASSERT_TRUE(world.push(channel_message("ev-next", "alice", "next-body")));
  ASSERT_TRUE(world.wait_typed("next-body"));
  // Counted over the whole input log, so a repeat typed at any moment before next-body would make
  // this 2.
  EXPECT_EQ(count_of(world.typed(), "unseen-body"), 1u);
  wrap.signal(SIGINT);
  EXPECT_EQ(wrap.wait_exit(), 0);
}

// A quiet session still keeps its watchdog's deadline: an agent that stays
// silent after a typed message has Enter pressed again once its wait is over.
TEST(WrapInbound, SilentAgentHasEnterPressedAgainInAQuietSession) {
  WrapWorld world;
  auto o = world.options({"codex"});
  o.env["FAKE_NO_ECHO"] = "1";
  WrapTerminal wrap(std::move(o));
  ASSERT_TRUE(wrap.wait_err("[agent-trellan] ready\n")) << wrap.err_text();
  ASSERT_TRUE(world.push(channel_message("ev-quiet", "alice", "quiet-body")));
  ASSERT_TRUE(wrap.wait_err("wrap: delivery verification failed after max retries")) << wrap.err_text();
  // The snapshot is the baseline for spotting the extra Enter. It must already end in the prompt's
  // own \r, or that first Enter, read late, would pass for the repeated one.
  const std::string typed = world.typed();
  ASSERT_NE(typed.find("quiet-body"), std::string::npos);
  ASSERT_EQ(typed.back(), '\r');
  auto deadline = std::chrono::steady_clock::now() + 30s;
  std::string now = typed;
  // The condition itself refreshes now, so after the loop it holds either the first longer log or,
  // at the deadline, an unchanged one.
  while (std::chrono::steady_clock::now() < deadline && (now = world.typed()).size() == typed.size())
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(now.substr(0, typed.size()), typed);
  // What was added must be a single \r: the text itself is not typed again, and an empty remainder
  // means the deadline passed without an Enter.
  EXPECT_EQ(now.substr(typed.size()), "\r") << "Enter was not pressed again";
  wrap.signal(SIGINT);
  EXPECT_EQ(wrap.wait_exit(), 0);
}

TEST(WrapInbound, DuplicatesAreCountedPerWorkspaceAcrossTwoMemberships) {
  WrapWorld world;
  auto second = world.fake.control("POST", "/_fake/workspaces", R"({"name":"other"})");
  std::string other = second["workspace_id"];
  auto o = world.options({"codex"});
  // Replaces the list with one workspace that options() wrote, so wrap joins both with their
  // separate keys.
  o.env["TRELLAN_WORKSPACES_JSON"] =
      json::array({{{"workspace_id", world.workspace_id}, {"api_key", world.api_key}},
                   {{"workspace_id", other}, {"api_key", second["api_key"]}}})
          .dump();
  WrapTerminal wrap(std::move(o));
  ASSERT_TRUE(wrap.wait_err("[agent-trellan] ready\n")) << wrap.err_text();
  // The same id is pushed four times, twice per workspace. Ids remembered across workspaces would
  // drop body-in-second; ids not remembered at all would let the two again-in- texts through.
  ASSERT_TRUE(world.push(channel_message("ev-same", "alice", "body-in-first"), world.workspace_id));
  ASSERT_TRUE(world.push(channel_message("ev-same", "alice", "body-in-second"), other));
  ASSERT_TRUE(world.push(channel_message("ev-same", "alice", "again-in-second"), other));
  ASSERT_TRUE(world.push(channel_message("ev-same", "alice", "again-in-first"), world.workspace_id));
  // Each workspace has its own stream, ordered only within itself: a last
  // message in each shows both streams were read through.
  ASSERT_TRUE(world.push(channel_message("ev-last-first", "alice", "last-in-first"), world.workspace_id));
  ASSERT_TRUE(world.push(channel_message("ev-last-second", "alice", "last-in-second"), other));
  ASSERT_TRUE(world.wait_typed("last-in-first")) << world.typed();
  ASSERT_TRUE(world.wait_typed("last-in-second")) << world.typed();
  auto typed = world.typed();
  // One event id is one message per workspace: the first copy in each is typed, repeats are not.
  EXPECT_EQ(count_of(typed, "body-in-first"), 1u);
  EXPECT_EQ(count_of(typed, "body-in-second"), 1u);
  EXPECT_EQ(typed.find("again-in-"), std::string::npos);
  // Four pushes of ev-same less one typed copy in each of two workspaces leaves two skips.
  EXPECT_EQ(count_of(wrap.err_text(), "dedup: skipping trellan event"), 2u);
  wrap.signal(SIGTERM);
  EXPECT_EQ(wrap.wait_exit(), 0);
}

TEST(WrapInbound, DirectMessageConversationIsTypedWhenTheAgentTakesPart) {
  WrapWorld world;
  // The participant is written Codex while the agent is called codex, so dm_mine also checks that
  // names are matched without regard to case.
  for (const auto& [id, other] : {std::pair<std::string, std::string>{"dm_mine", "Codex"}, {"dm_theirs", "bob"}})
    world.fake.control("POST", "/_fake/dm/conversations",
                       json{{"workspace_id", world.workspace_id},
                            {"id", id},
                            {"participants", {"alice", other}},
                            {"messages", json::array({{{"text", "hi"}}})}}
                           .dump());
  WrapTerminal wrap(world.options({"codex"}));
  ASSERT_TRUE(wrap.wait_err("[agent-trellan] ready\n")) << wrap.err_text();
  // The foreign conversation goes first: when for-me-body has been typed, not-for-me has already
  // been decided on, and its absence means something.
  for (const auto& [conversation, text] :
       {std::pair<std::string, std::string>{"dm_theirs", "not-for-me"}, {"dm_mine", "for-me-body"}})
    ASSERT_TRUE(world.push(json{{"type", "message.created"},
                                {"conversation_id", conversation},
                                {"text", text},
                                {"from", "alice"},
                                {"event_id", "ev-" + conversation}}));
  ASSERT_TRUE(world.wait_typed("for-me-body")) << wrap.err_text();
  EXPECT_EQ(world.typed().find("not-for-me"), std::string::npos);
  wrap.signal(SIGTERM);
  EXPECT_EQ(wrap.wait_exit(), 0);
}

}  // namespace
}  // namespace atb_test

namespace atb_test {
namespace {

using nlohmann::json;

// An agent with an input box that takes pastes and loses the first Enter:
// two messages become two prompts, each verified on the agent's screen.
TEST(WrapInbound, MessagesIntoAnInputBoxBecomeOnePromptEach) {
  WrapWorld world;
  auto o = world.options({"claude"});
  const std::string log = world.dir.path() + "/prompts.log";
  o.env["FAKE_AGENT_BOX"] = "1";
  o.env["FAKE_AGENT_IGNORE_ENTER"] = "1";
  o.env["FAKE_AGENT_PROMPT_LOG"] = log;
  WrapTerminal wrap(std::move(o));
  ASSERT_TRUE(wrap.wait_err("[agent-trellan] ready\n")) << wrap.err_text();
  ASSERT_TRUE(world.push(channel_message("ev-1", "alice", "first line one\nfirst line two")));
  ASSERT_TRUE(world.push(channel_message("ev-2", "alice", "second line one\nsecond line two")));
  std::string prompts;
  // Polls for up to about 30 seconds, reading the log from its start each time; until the agent
  // creates it, the text is simply empty.
  for (int i = 0; i < 300; ++i) {
    std::ifstream in(log);
    std::stringstream s;
    s << in.rdbuf();
    prompts = s.str();
    if (std::count(prompts.begin(), prompts.end(), '\n') >= 2) break;
    std::this_thread::sleep_for(100ms);
  }
  // Each prompt is one JSON string on its own line. Line feeds inside a message are escaped there,
  // so raw ones count prompts: two messages of two lines each give 2, not 4.
  ASSERT_EQ(std::count(prompts.begin(), prompts.end(), '\n'), 2) << prompts << wrap.err_text();
  size_t nl = prompts.find('\n');
  std::string first = json::parse(prompts.substr(0, nl)).get<std::string>();
  std::string second = json::parse(prompts.substr(nl + 1)).get<std::string>();
  // The line feed between the two parts shows that it stayed inside the box as text instead of
  // submitting the first half alone.
  EXPECT_NE(first.find("ev-1]: first line one\nfirst line two"), std::string::npos) << first;
  // With its first Enter lost, the first message could still be in the box when the second
  // arrives; finding ev-2 here would mean the two were submitted as one prompt.
  EXPECT_EQ(first.find("ev-2"), std::string::npos) << first;
  EXPECT_NE(second.find("ev-2]: second line one\nsecond line two"), std::string::npos) << second;
  EXPECT_EQ(wrap.err_text().find("verification failed"), std::string::npos) << wrap.err_text();
  wrap.signal(SIGINT);
  EXPECT_EQ(wrap.wait_exit(), 0);
}

}  // namespace
}  // namespace atb_test
