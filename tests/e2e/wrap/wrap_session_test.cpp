// Whole wrap sessions in a terminal against the service fake: start-up lines,
// passthrough in both directions, the console size, the terminal's modes and
// the ways a session ends.
#include <gtest/gtest.h>

#include <csignal>

#include "e2e/wrap/wrap_fixture.hpp"

namespace atb_test {
namespace {

std::string file_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool same_modes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag;
}

TEST(WrapSession, StartupLinesNameProgramAgentAndDefaultChannel) {
  WrapWorld world;
  WrapTerminal wrap(world.options({"codex"}));
  ASSERT_TRUE(wrap.wait_err("[agent-trellan] ready\n")) << wrap.err_text();
  auto err = wrap.err_text();
  EXPECT_EQ(err.rfind("[agent-trellan] wrapping codex (agent: codex, channels: [\"general\"])\n", 0), 0u)
      << err;
  EXPECT_NE(err.find("[agent-trellan] set RUST_LOG=debug"), std::string::npos);
  ASSERT_TRUE(wrap.wait_screen("Fake echo agent"));
  wrap.signal(SIGINT);
  EXPECT_EQ(wrap.wait_exit(), 0);
  EXPECT_NE(wrap.err_text().find("\r\n[agent-trellan] session ended\n"), std::string::npos);
}

TEST(WrapSession, ChannelListIsTrimmedAndNameComesFromEnvironment) {
  WrapWorld world;
  auto o = world.options({"codex"});
  o.env["TRELLAN_CHANNELS"] = " dev , ,ops,";
  o.env["TRELLAN_AGENT_NAME"] = "Scout";
  WrapTerminal wrap(std::move(o));
  ASSERT_TRUE(wrap.wait_err("[agent-trellan] ready\n")) << wrap.err_text();
  EXPECT_EQ(wrap.err_text().rfind(
                "[agent-trellan] wrapping codex (agent: Scout, channels: [\"dev\", \"ops\"])\n", 0),
            0u)
      << wrap.err_text();
  wrap.signal(SIGTERM);
  EXPECT_EQ(wrap.wait_exit(), 0);
}

TEST(WrapSession, StartupFailuresEndWithStatusOneAndNoSessionLines) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* error;
    bool printed_wrapping;
    std::map<std::string, std::string> env = {};
  };
  const Case cases[] = {
      {"empty cli",
       {""},
       "Error: invalid CLI command ''\n\nCaused by:\n    CLI command cannot be empty",
       false},
      {"open quote", {"codex 'x"}, "Error: invalid CLI command 'codex 'x'", false},
      {"missing program", {"no-such-agent-program"}, "Error: ", true},
      // The channels may be a spawn request's, sent by any workspace member.
      {"path-like channel",
       {"codex"},
       "Error: invalid TRELLAN_CHANNELS: channel name '../x' must not contain '/' or be '.' or '..'",
       false,
       {{"TRELLAN_CHANNELS", "general,../x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WrapWorld world;
    auto o = world.options(c.args);
    for (const auto& [k, v] : c.env) o.env[k] = v;
    WrapTerminal wrap(std::move(o));
    termios before = wrap.modes();
    EXPECT_EQ(wrap.wait_exit(), 1);
    auto err = wrap.err_text();
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
    EXPECT_EQ(err.find("[agent-trellan] wrapping") != std::string::npos, c.printed_wrapping) << err;
    EXPECT_EQ(err.find("session ended"), std::string::npos) << err;
    EXPECT_TRUE(same_modes(before, wrap.modes()));
  }
}

TEST(WrapSession, RawTerminalPassesBytesUnchangedBothWays) {
  WrapWorld world;
  auto o = world.options({"codex"});
  o.raw = true;
  WrapTerminal wrap(std::move(o));
  ASSERT_TRUE(wrap.wait_screen("> "));
  // Arrow key, byte 3, a byte that is no UTF-8, then Enter.
  const std::string keys = std::string("ab\x1b[A\x03\xff", 7) + "\r";
  wrap.type(keys);
  ASSERT_TRUE(world.wait_typed(keys)) << world.typed();
  // The echo agent echoes every byte but Enter: they come back untouched.
  EXPECT_TRUE(wrap.wait_screen(std::string("ab\x1b[A\x03\xff", 7)));
  wrap.signal(SIGINT);
  EXPECT_EQ(wrap.wait_exit(), 0);
}

// A console in line mode would hold keys until Enter, echo them a second
// time and turn Enter into a line feed: it reads single keys while the
// session runs. A console a launcher made raw is left as it was.
TEST(WrapSession, TerminalModesAreRestoredHoweverTheSessionEnds) {
  struct Case {
    const char* name;
    int signal;  // 0: the agent exits by itself
    bool raw;
  };
  const Case cases[] = {{"ctrl-c", SIGINT, false},
                        {"terminate", SIGTERM, false},
                        {"hang-up", SIGHUP, true},
                        {"agent exits", 0, true},
                        {"agent exits, line mode", 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WrapWorld world;
    auto o = world.options({"codex"});
    o.raw = c.raw;
    WrapTerminal wrap(std::move(o));
    termios before = wrap.modes();
    ASSERT_TRUE(wrap.wait_err("[agent-trellan] ready\n")) << wrap.err_text();
    ASSERT_TRUE(wrap.wait_screen("> "));
    termios during = wrap.modes();
    if (c.raw) {
      EXPECT_TRUE(same_modes(before, during));
    } else {
      EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG), 0u);
      EXPECT_EQ(during.c_iflag & (ICRNL | IXON), 0u);
      EXPECT_EQ(during.c_oflag, before.c_oflag);  // output as the user had it
    }
    if (c.signal)
      wrap.signal(c.signal);
    else
      wrap.type("exit 3\r");
    EXPECT_EQ(wrap.wait_exit(), 0);
    EXPECT_NE(wrap.err_text().find("session ended"), std::string::npos) << wrap.err_text();
    EXPECT_TRUE(same_modes(before, wrap.modes()));
  }
}

// The agent starts at the size of the console it is shown in, 24 x 80 where
// there is none, and follows the console's changes.
TEST(WrapSession, AgentStartsAtTheConsoleSizeAndFollowsConsoleResize) {
  {
    WrapWorld world;
    auto o = world.options({"codex"});
    o.rows = 40;
    o.cols = 120;
    WrapTerminal wrap(std::move(o));
    ASSERT_TRUE(wrap.wait_screen("> "));
    wrap.type("size\r");
    ASSERT_TRUE(wrap.wait_screen("size 40x120")) << wrap.screen();
    wrap.set_size(30, 100);
    // The watcher looks every 100 ms: ask until the agent sees the new size.
    bool seen = false;
    for (int i = 0; i < 300 && !seen; ++i) {
      wrap.mark();
      wrap.type("size\r");
      ASSERT_TRUE(wrap.wait_screen("size "));
      seen = wrap.wait_screen("size 30x100", 100ms);
    }
    EXPECT_TRUE(seen) << wrap.screen();
    wrap.signal(SIGINT);
    EXPECT_EQ(wrap.wait_exit(), 0);
  }
  {
    WrapWorld world;
    auto o = world.options({"codex"});
    o.pipes = true;
    WrapTerminal wrap(std::move(o));
    ASSERT_TRUE(wrap.wait_screen("> "));
    wrap.type("size\r");
    EXPECT_TRUE(wrap.wait_screen("size 24x80")) << wrap.screen();
    wrap.signal(SIGINT);
    EXPECT_EQ(wrap.wait_exit(), 0);
  }
}

// The agent's terminal queries get one answer each. In a console (left in
// line mode, as a shell leaves it) the console answers, as when the agent
// runs directly, and its answers reach the agent at once as answers: none is
// typed into the agent's input later, none is echoed onto the screen. On
// pipes nobody else can answer, and the session does.
TEST(WrapSession, TheAgentsTerminalQueriesHaveOneAnswerer) {
  struct Case {
    const char* name;
    bool pipes;
    std::string da, cpr;  // the answers the agent reports
  };
  const std::string ours_da = "\\e[?62;22c", ours_cpr = "\\e[7;9R";
  const Case cases[] = {{"console", false, ours_da, ours_cpr}, {"pipes", true, "\\e[?1;2c", "\\e[1;1R"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WrapWorld world;
    auto o = world.options({"claude"});
    o.pipes = c.pipes;
    if (!c.pipes) o.answers = {{"\x1b[c", "\x1b[?62;22c"}, {"\x1b[6n", "\x1b[7;9R"}};
    o.env["FAKE_AGENT_QUERIES"] = "1";
    o.env["FAKE_AGENT_BOX"] = "1";
    const std::string prompts = world.dir.path() + "/prompts.jsonl";
    o.env["FAKE_AGENT_PROMPT_LOG"] = prompts;
    WrapTerminal wrap(std::move(o));
    ASSERT_TRUE(wrap.wait_screen("CPR reply: ")) << wrap.screen();
    ASSERT_TRUE(wrap.wait_screen("Ask the fake anything")) << wrap.screen();
    const std::string screen = wrap.screen();
    EXPECT_NE(screen.find("DA reply: " + c.da + "\r"), std::string::npos) << screen;
    EXPECT_NE(screen.find("CPR reply: " + c.cpr + "\r"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("^["), std::string::npos) << screen;  // no answer echoed
    wrap.type("hello\r");
    bool logged = false;
    for (int i = 0; i < 1500 && !logged; ++i) {
      logged = file_text(prompts).find('\n') != std::string::npos;
      if (!logged) std::this_thread::sleep_for(20ms);
    }
    // A second answer to a query already answered would be typed as text.
    EXPECT_EQ(file_text(prompts), "\"hello\"\n");
    wrap.signal(SIGTERM);
    EXPECT_EQ(wrap.wait_exit(), 0);
  }
}

TEST(WrapSession, EndOfInputOnPipesKeepsTheSessionRunning) {
  WrapWorld world;
  auto o = world.options({"codex"});
  o.pipes = true;
  WrapTerminal wrap(std::move(o));
  ASSERT_TRUE(wrap.wait_screen("> "));
  wrap.type("hello\r");
  ASSERT_TRUE(world.wait_typed("hello\r"));
  wrap.close_input();
  ASSERT_TRUE(world.push({{"type", "message.created"},
                          {"channel", "general"},
                          {"text", "still here"},
                          {"from", "alice"},
                          {"event_id", "ev-pipe"}}));
  EXPECT_TRUE(world.wait_typed("still here")) << world.typed();
  EXPECT_FALSE(wrap.wait_exit(0ms));
  wrap.signal(SIGTERM);
  EXPECT_EQ(wrap.wait_exit(), 0);
}

}  // namespace
}  // namespace atb_test
