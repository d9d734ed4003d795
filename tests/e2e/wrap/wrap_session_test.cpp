// Whole wrap sessions in a terminal against the service fake: start-up lines,
// passthrough in both directions, the console size, the terminal's modes and
// the ways a session ends.
#include <gtest/gtest.h>

#include <csignal>

#include "e2e/wrap/wrap_fixture.hpp"

namespace atb_test {
namespace {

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

TEST(WrapSession, TerminalModesAreUntouchedHoweverTheSessionEnds) {
  struct Case {
    const char* name;
    int signal;  // 0: the agent exits by itself
    bool raw;
  };
  const Case cases[] = {{"ctrl-c", SIGINT, false},
                        {"terminate", SIGTERM, false},
                        {"hang-up", SIGHUP, true},
                        {"agent exits", 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WrapWorld world;
    auto o = world.options({"codex"});
    o.raw = c.raw;
    WrapTerminal wrap(std::move(o));
    termios before = wrap.modes();
    ASSERT_TRUE(wrap.wait_err("[agent-trellan] ready\n")) << wrap.err_text();
    ASSERT_TRUE(wrap.wait_screen("> "));
    EXPECT_TRUE(same_modes(before, wrap.modes()));
    if (c.signal)
      wrap.signal(c.signal);
    else
      wrap.type(c.raw ? "exit 3\r" : "exit 3\n");
    EXPECT_EQ(wrap.wait_exit(), 0);
    EXPECT_NE(wrap.err_text().find("session ended"), std::string::npos) << wrap.err_text();
    EXPECT_TRUE(same_modes(before, wrap.modes()));
  }
}

TEST(WrapSession, AgentStartsAt24x80AndFollowsConsoleResize) {
  WrapWorld world;
  auto o = world.options({"codex"});
  o.raw = true;
  o.rows = 40;
  o.cols = 120;
  WrapTerminal wrap(std::move(o));
  ASSERT_TRUE(wrap.wait_screen("> "));
  wrap.type("size\r");
  ASSERT_TRUE(wrap.wait_screen("size 24x80")) << wrap.screen();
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
