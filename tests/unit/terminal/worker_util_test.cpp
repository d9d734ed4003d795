#include "broker/terminal/worker_util.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace atb::terminal;
using namespace std::chrono_literals;

TEST(PollBackoff, StepsUpAndHalvesDownToTheFloor) {
  PollBackoff b;
  std::vector<std::chrono::milliseconds> ups;
  for (int i = 0; i < 7; ++i) {
    next_poll_backoff(b, true);
    ups.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(b.delay));
  }
  EXPECT_EQ(ups,
            (std::vector<std::chrono::milliseconds>{100ms, 200ms, 500ms, 1000ms, 2000ms, 5000ms, 5000ms}));
  for (int i = 0; i < 3; ++i) next_poll_backoff(b, false);
  EXPECT_EQ(b.delay, 2500ms);
  for (int i = 0; i < 3; ++i) next_poll_backoff(b, false);
  EXPECT_EQ(b.delay, 1250ms);
  // One step down resets the climb.
  next_poll_backoff(b, true);
  EXPECT_EQ(b.delay, 100ms);

  PollBackoff small;
  small.delay = 150ms;
  for (int i = 0; i < 2; ++i) next_poll_backoff(small, false);
  EXPECT_EQ(small.delay, 150ms);
  next_poll_backoff(small, false);
  EXPECT_EQ(small.delay, 100ms);
}

TEST(NormalizeCliName, TakesTheLastPiece) {
  EXPECT_EQ(normalize_cli_name("codex"), "codex");
  EXPECT_EQ(normalize_cli_name("/usr/bin/Codex"), "Codex");
  EXPECT_EQ(normalize_cli_name("C:\\bin\\claude.exe"), "claude.exe");
  EXPECT_EQ(normalize_cli_name("tools/"), "tools/");
}

TEST(McpBootLine, ExpectedOnlyForCodexWithTheOverride) {
  EXPECT_TRUE(expects_mcp_boot_line("/opt/CODEX", {"-c", "MCP_SERVERS.agent-trellan.command=\"x\""}));
  EXPECT_TRUE(expects_mcp_boot_line("codex", {"-c", "mcp_servers.vossmere.args=[]"}));
  EXPECT_FALSE(expects_mcp_boot_line("claude", {"-c", "mcp_servers.agent-trellan.command=x"}));
  EXPECT_FALSE(expects_mcp_boot_line("codex", {"--model", "o3"}));
}

TEST(McpBootLine, FoundInLowerCasedOutput) {
  std::string out = "Booting MCP Server: Agent-Trellan ready";
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto r = find_mcp_boot_line(out);
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.end, std::string("booting mcp server: agent-trellan").size());
  r = find_mcp_boot_line("xx booting mcp server: vossmere");
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.end, 31u);
  r = find_mcp_boot_line("starting mcp server (agent-trellan)");
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.end, std::string("starting mcp server (agent-trellan").size());
  EXPECT_FALSE(find_mcp_boot_line("starting mcp server" + std::string(250, '.') + "agent-trellan").found);
  EXPECT_FALSE(find_mcp_boot_line("nothing").found);
  EXPECT_EQ(find_mcp_boot_marker("nothing"), std::nullopt);
}

TEST(ContextLeft, PatternAndLastMatch) {
  EXPECT_EQ(parse_context_left_pct("Context 7% left"), 7);
  EXPECT_EQ(parse_context_left_pct("context  100% LEFT"), 100);
  EXPECT_EQ(parse_context_left_pct("context 1000% left"), std::nullopt);
  EXPECT_EQ(parse_context_left_pct("contexts 5% left"), std::nullopt);
  EXPECT_EQ(parse_context_left_pct("context 80% left ... context 42% left"), 42);
  EXPECT_EQ(parse_context_left_pct("context 999% left"), 100);
}

TEST(UnixTimeMs, EpochBoundsAndPayload) {
  using std::chrono::system_clock;
  EXPECT_EQ(unix_time_ms_at(system_clock::time_point{} - 5s), 0u);
  EXPECT_EQ(unix_time_ms_at(system_clock::time_point{} + 1500ms + 999us), 1500u);
  EXPECT_GT(unix_time_ms(), 1'600'000'000'000u);
  EXPECT_EQ(delivery_ack_frame("d1", "e1", "w", 42).dump(),
            R"({"delivery_id":"d1","event_id":"e1","timestamp":42,"worker_name":"w"})");
  EXPECT_TRUE(contains_after_strip("a\x1b[31mb", "ab"));
  EXPECT_FALSE(contains_after_strip("a\x1b[31mb", "31"));
}

TEST(ContainsEcho, TheProgramsOwnOutputMayStandBetweenPiecesOfTheEcho) {
  const std::string typed = "Trellan message from bob [ev-1]: first line\nsecond line of the text";
  struct Case {
    std::string text;
    bool found;
  };
  const Case cases[] = {
      {"$ " + typed + "\n$ ", true},
      // cat repeats a finished line while the rest is still being echoed.
      {"Trellan message from bob [ev-1]: first line\nTrellan message from bob [ev-1]: first line\n"
       "second line of the text",
       true},
      // sh's errors land inside a line that is being echoed.
      {"Trellan message from bob [esh: 1: Trellan: not found\nv-1]: first line\nsecond line of the text", true},
      {"Trellan message from bob [ev-1]: first line\n", false},  // not all there yet
      {"second line of the text\nTrellan message from bob [ev-1]: first line\n", false},  // out of order
      // A piece shorter than a run between two outputs is not taken for the echo...
      {"Trellan message from bob [ev-1]: firXst lYine\nsecond line of the text", false},
      // ...unless it reaches its line's end, where the program wrote next.
      {"Trellan message from bob [ev-1]: first lXine\nYsecond line of the text", true},
      {"Trellan message from bob [ev-2]: first line\nsecond line of the text", false},
      // The program's line ends inside the echo, cutting a piece short of a run...
      {"Trellan message from bob [ev-1]: first line\nXsecond lin\ne of the text", true},
      // ...but not down to a few bytes.
      {"Trellan message from bob [ev-1]: first line\nXsec\nond line of the text", false},
  };
  for (const auto& c : cases) EXPECT_EQ(contains_echo(c.text, typed), c.found) << c.text;
  // Seen with cat: its repeat of earlier lines came in twice within the echo
  // of one line, leaving a piece of 9 bytes up to the line's end.
  EXPECT_TRUE(contains_echo(
      "- For thread replies, use reply_to- For direct replies to bob\n_thread.\n- For channel replies\n"
      "- To check unread messages",
      "- For thread replies, use reply_to_thread.\n- To check unread messages"));
  // Seen with sh: its error message ("sh: 2: Syntax error: newline
  // unexpected") came in three parts inside one echoed line.
  EXPECT_TRUE(contains_echo(
      "- For direct replies to \"bob\",sh: 2:  use mcp__agent-trellan__send_dm or agent-trellan.seSyntax error: "
      "newline unexpectednd_dm (to: \"b\nob\").\n- For channel replies",
      "- For direct replies to \"bob\", use mcp__agent-trellan__send_dm or agent-trellan.send_dm (to: \"bob\").\n"
      "- For channel replies"));
  // A text shorter than one run is looked for whole.
  EXPECT_TRUE(contains_echo("xx hi there", "hi there"));
  EXPECT_FALSE(contains_echo("hi xx there", "hi there"));
  EXPECT_TRUE(contains_echo("anything", ""));
}
