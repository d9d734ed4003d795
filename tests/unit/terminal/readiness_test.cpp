#include "broker/terminal/readiness.hpp"

#include <gtest/gtest.h>

using namespace atb::terminal;

namespace {

ScreenView view(std::string text, std::optional<std::pair<uint16_t, uint16_t>> cursor = std::nullopt) {
  return ScreenView{std::move(text), cursor};
}

}  // namespace

TEST(CursorLineIsPrompt, NeedsABarePromptSignOnTheCursorLine) {
  struct Case {
    ScreenView v;
    bool expected;
  };
  const Case cases[] = {
      {view("Welcome back\n\n  \xE2\x9D\xAF  \n", {{3, 5}}), true},
      {view("a\n>\n", {{2, 2}}), true},
      {view("a\n> typed text\n", {{2, 14}}), false},
      {view("a\n>\n", std::nullopt), false},
      {view("a\n>\n", {{0, 1}}), false},
      {view("a\n>\n", {{7, 1}}), false},  // beyond the last line
      {view("a\r\n>\r\n", {{2, 1}}), true},
  };
  for (const auto& c : cases) EXPECT_EQ(cursor_line_is_prompt(c.v), c.expected) << c.v.text;
}

TEST(DetectCliReady, PerProgramRules) {
  struct Case {
    std::string cli;
    std::string recent;
    uint64_t total;
    ScreenView v;
    bool expected;
  };
  const std::string gemini_prompt = "Type your message or @path/to/file\n";
  const Case cases[] = {
      // Generic: the screen's prompt pattern, else more than 500 bytes read.
      {"mytool", "", 0, view("nothing here\n"), false},
      {"mytool", "\x1b[0m", 500, view("nothing here\n"), false},
      {"mytool", "", 501, view("nothing here\n"), true},
      {"mytool", "", 0, view("$ ls\n"), true},
      {"mytool", "", 0, view("\xE2\x80\xBA\n"), true},
      // The readiness marker in the output decides for any program.
      {"claude", "\x1b[1m->pty:ready\x1b[0m", 0, view(""), true},
      {"gemini", "->pty:ready", 0, view("waiting for auth\n"), true},
      // Claude Code: a welcome banner and the cursor on a bare prompt line.
      {"/usr/bin/Claude", "", 0, view("Welcome back!\n\xE2\x9D\xAF\n", {{2, 3}}), true},
      {"claude", "", 0, view("Welcome to Claude\n> draft\n", {{2, 8}}), false},
      {"claude", "", 9999, view("no banner\n>\n", {{2, 2}}), false},
      {"claude", "", 0, view("Welcome toClaude\n>\n", {{2, 2}}), false},
      // Gemini CLI: its input prompt, never while it waits for authentication.
      {"gemini", "", 0, view(gemini_prompt), true},
      {"gemini", "Waiting For Auth...", 0, view(gemini_prompt), false},
      {"gemini", "", 0, view(gemini_prompt + "WAITING for auth\n"), false},
      {"gemini", "", 9999, view("> \n"), false},
      // Codex: its pattern, else more than 500 bytes.
      {"codex", "", 0, view("codex> draft\n"), true},
      {"codex", "", 0, view("plain\n"), false},
      {"codex", "", 501, view("plain\n"), true},
      // opencode: the cursor in its box of heavy bars, the box's foot below;
      // never by the amount of output (its splash and blank start are long).
      {"opencode", "", 9999, view("\n\n  opencode\n", {{3, 1}}), false},
      {"/opt/bin/opencode", "", 0, view("  \xE2\x94\x83\n  \xE2\x94\x83  Ask anything\n  \xE2\x94\x83\n  \xE2\x95\xB9\xE2\x96\x80\n", {{2, 6}}), true},
      {"opencode", "", 0, view("  \xE2\x94\x83\n  \xE2\x94\x83  Ask anything\n  \xE2\x94\x83\n  \xE2\x95\xB9\xE2\x96\x80\n", {{4, 1}}), false},
      {"opencode", "", 0, view("  \xE2\x94\x83  a reply in the history\n\n", {{1, 6}}), false},
      // droid: "> " at the start of a rounded box; its menus ("> Login") are not.
      {"droid", "", 0, view("\xE2\x95\xAD\xE2\x94\x80\n\xE2\x94\x82 > Try this \xE2\x94\x82\n\xE2\x95\xB0\xE2\x94\x80\n"), true},
      {"droid", "", 0, view("\xE2\x95\xAD\xE2\x94\x80\n\xE2\x94\x82 >\n\xE2\x94\x82   more\n\xE2\x95\xB0\xE2\x94\x80\n"), true},
      {"droid", "", 9999,
       view("\xE2\x95\xAD\xE2\x94\x80\n\xE2\x94\x82 Welcome \xE2\x94\x82\n\xE2\x95\xB0\xE2\x94\x80\n> Login\n  Exit\n"), false},
      {"droid", "", 0, view("\xE2\x94\x82 > no top \xE2\x94\x82\n\xE2\x95\xB0\xE2\x94\x80\n"), false},
      // A prompt at the end of the cursor's row: the screen text has lost the
      // blank after the sign (sh, bash with PS1="$ ", python3, codex).
      {"sh", "$ ", 2, view("$\n\n", {{1, 3}}), true},
      {"bash", "", 0, view("user@host:~$\n", {{1, 14}}), true},
      {"python3", ">>> ", 4, view("Python 3\n>>>\n", {{2, 5}}), true},
      {"mytool", "", 0, view("> \n", {{1, 3}}), true},
      {"codex", "", 0, view("codex>\n", {{1, 8}}), true},
      // Not a prompt: the sign is not where the cursor waits, or not at the row's end.
      {"sh", "", 0, view("$\nrunning\n", {{2, 8}}), false},
      {"sh", "", 0, view("a->b\n", {{1, 2}}), false},
      {"sh", "", 0, view("price 5$x\n", {{1, 14}}), false},
      {"sh", "", 0, view("$\n"), false},
      {"python3", "", 0, view("Python 3\n>>>\n", {{3, 1}}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect_cli_ready(c.cli, c.recent, c.total, c.v), c.expected) << c.cli << " / " << c.v.text;
  }
}

TEST(DetectShellPrompt, WaitsForTheMcpBootLineWhenExpected) {
  const ScreenView codex_screen = view("codex> \xE2\x80\xA6 ask\n");
  // Expected but not seen: never ready.
  EXPECT_FALSE(detect_shell_prompt_on("codex", "->pty:ready", 9999, true, false, "codex> ", codex_screen));
  // Seen, but nothing after it yet.
  EXPECT_FALSE(detect_shell_prompt_on("codex", "", 0, true, true, "\x1b[2m\x1b[0m", codex_screen));
  // A marker in the post-boot output and a prompt on screen.
  EXPECT_TRUE(detect_shell_prompt_on("codex", "", 0, true, true, "loaded\n\xE2\x80\xBA ask", codex_screen));
  // A line that is only ">" among the last six counts as a marker.
  EXPECT_TRUE(detect_shell_prompt_on("codex", "", 0, true, true, "a\n>\nb\nc\n", codex_screen));
  EXPECT_TRUE(detect_shell_prompt_on("codex", "", 0, true, true, "a\nCODEX>\nb\n", codex_screen));
  EXPECT_FALSE(detect_shell_prompt_on("codex", "", 0, true, true, ">\n1\n2\n3\n4\n5\n6\n", codex_screen));
  // A marker but no prompt on screen.
  EXPECT_FALSE(detect_shell_prompt_on("codex", "", 0, true, true, "> ", view("booting\n")));
  // Without an expected boot line the per-program rule applies.
  EXPECT_TRUE(detect_shell_prompt_on("codex", "", 0, false, false, "", codex_screen));
}

TEST(DetectEditorScreen, RecognisesEditorsAndPagers) {
  struct Case {
    std::string output;
    bool expected;
  };
  const std::string filler(600, 'x');
  const Case cases[] = {
      {"text\n-- INSERT --   \t", true},
      {"text\n-- INSERT --  \nmore", true},
      {"\x1b[1m-- VISUAL LINE --\x1b[0m\n", true},
      {"-- TERMINAL --", true},
      {"-- INSERT --x\n", false},
      {"-- INSERT --\r\n", false},
      {"\xE2\x8F\xB5 accept edits\n-- INSERT --\n", false},
      {"\xE2\x96\xB6 menu\nGNU nano 7.2\n", true},
      {"lines\n(END)", true},
      {"--More--(42%)", true},
      {"^G Get Help  ^O Write Out", true},
      {"-- INSERT --\n" + filler, false},  // the marker fell out of the last 500 bytes
      {"plain output\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_editor_screen(c.output), c.expected) << c.output.substr(0, 40);
}

TEST(WaitConditions, AllMustHoldAndTheKindIsReported) {
  ScreenView v = view("hello world\n", {{1, 6}});
  WaitContext ctx{v};
  EXPECT_FALSE(wait_condition_met({}, ctx));
  auto set = push_text_condition({}, "hello");
  EXPECT_EQ(wait_condition_met(set, ctx), WaitMatch::Text);
  auto with_regex = push_regex_condition(set, "w.rld");
  ASSERT_TRUE(with_regex.ok());
  EXPECT_EQ(wait_condition_met(*with_regex, ctx), WaitMatch::Text);
  EXPECT_FALSE(wait_condition_met(push_text_condition(set, "absent"), ctx));
  EXPECT_FALSE(push_regex_condition({}, "(unclosed").ok());

  WaitCondition cursor;
  cursor.kind = WaitCondition::Kind::Cursor;
  cursor.cursor = {1, 6};
  EXPECT_EQ(wait_condition_met({cursor}, ctx), WaitMatch::Cursor);
  EXPECT_FALSE(wait_condition_met({cursor}, WaitContext{view("x")}));
  WaitCondition second;
  second.kind = WaitCondition::Kind::SecondFlag;
  EXPECT_FALSE(wait_condition_met({second}, ctx));
  EXPECT_EQ(wait_condition_met({cursor, second}, WaitContext{v, std::chrono::nanoseconds::max(), true, true}),
            WaitMatch::SecondFlag);
}
