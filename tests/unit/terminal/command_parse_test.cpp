/*
 * Checks how a command line typed as text becomes a program and its arguments. split_shell_words
 * is tested alone for its quoting rules, then parse_cli_command for its results, its two error
 * messages and the rewriting of Cursor's commands, and command_file_name for finding a program's
 * name in a path.
 */
#include "broker/terminal/command_parse.hpp"

#include <gtest/gtest.h>

using namespace atb::terminal;

namespace {
using Words = std::vector<std::string>;
}

TEST(SplitShellWords, FollowsShellQuotingRules) {
  struct Case {
    std::string text;
    // An empty list and nullopt differ: a lone comment is valid text with no words, while an open
    // quote or a final backslash is a syntax error.
    std::optional<Words> words;
  };
  // Quotes do not end a word: pre"mid dle"post is one word, its inner space kept. A # starts a
  // comment only at the start of a word, so a#b stays whole.
  const Case cases[] = {
      {"a b\tc\nd", Words{"a", "b", "c", "d"}},
      {"  lead  trail  ", Words{"lead", "trail"}},
      {"a\rb", Words{"a\rb"}},  // carriage return belongs to the word
      {"a\xC2\xA0"
       "b",
       Words{"a\xC2\xA0"
             "b"}},  // so do other Unicode spaces
      {"'two words' x", Words{"two words", "x"}},
      {"'quoted'plain", Words{"quotedplain"}},
      {"pre\"mid dle\"post", Words{"premid dlepost"}},
      {"\"a\\b\"", Words{"a\\b"}},                  // backslash before a letter stays
      {"\"say \\\"hi\\\"\"", Words{"say \"hi\""}},  // before a quote only the quote remains
      {"\"\\$ \\` \\\\\"", Words{"$ ` \\"}},
      {"\"line\\\ncont\"", Words{"linecont"}},
      {"'back\\slash'", Words{"back\\slash"}},
      {"a\\ b", Words{"a b"}},
      {"a\\\nb", Words{"ab"}},
      {"'' \"\"", Words{"", ""}},
      {"# only a comment", Words{}},
      {"cmd # comment\nnext", Words{"cmd", "next"}},
      {"a#b", Words{"a#b"}},
      {"'open", std::nullopt},
      {"\"open", std::nullopt},
      {"trailing\\", std::nullopt},
      {"\"inside\\", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(split_shell_words(c.text), c.words) << c.text;
}

TEST(ParseCliCommand, SplitsProgramAndArguments) {
  auto parsed = parse_cli_command("  claude --model 'opus 4' ");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->program, "claude");
  EXPECT_EQ(parsed->args, (Words{"--model", "opus 4"}));
}

TEST(ParseCliCommand, ReportsEmptyAndBadQuoting) {
  // A comment yields no words, so it gets the same error as empty text.
  for (std::string text : {"", "   \t\n", "# comment only"}) {
    auto parsed = parse_cli_command(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(parsed.error().message(), "CLI command cannot be empty") << text;
  }
  for (std::string text : {"claude 'x", "claude \"x", "claude x\\"}) {
    auto parsed = parse_cli_command(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(parsed.error().message(), "invalid CLI command syntax (check quoting)") << text;
  }
}

TEST(ParseCliCommand, RewritesCursorsAgent) {
  struct Case {
    std::string command;
    ParsedCommand expected;
  };
  // A program named cursor, in either case shown and with or without a path, becomes agent, and a
  // leading lowercase "agent" argument is dropped; "Agent" is kept. A flag already given is not
  // added again: with --force present only --approve-mcps goes in front. cursor.exe is left as it
  // is.
  const Case cases[] = {
      {"cursor agent x y", {"agent", {"--force", "--approve-mcps", "x", "y"}}},
      {"cursor --resume", {"agent", {"--force", "--approve-mcps", "--resume"}}},
      {"/opt/Cursor", {"agent", {"--force", "--approve-mcps"}}},
      {"/usr/bin/Cursor-Agent --force", {"/usr/bin/Cursor-Agent", {"--approve-mcps", "--force"}}},
      {"cursor-agent --approve-mcps --force", {"cursor-agent", {"--approve-mcps", "--force"}}},
      {"agent AGENT", {"agent", {"--force", "--approve-mcps", "AGENT"}}},
      {"cursor.exe agent", {"cursor.exe", {"agent"}}},
      {"cursor Agent", {"agent", {"--force", "--approve-mcps", "Agent"}}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_cli_command(c.command);
    ASSERT_TRUE(parsed.ok()) << c.command;
    EXPECT_EQ(*parsed, c.expected) << c.command;
  }
}

TEST(CommandFileName, TakesTheLastPlainComponent) {
  // Both kinds of slash separate components, and trailing slashes and "." components are skipped.
  // Where no plain name comes last, as in "dir/..", "/" or "C:", the input comes back whole.
  const std::pair<std::string, std::string> cases[] = {
      {"claude", "claude"},
      {"/usr/local/bin/Claude.EXE", "Claude.EXE"},
      {"C:\\Tools\\codex.cmd", "codex.cmd"},
      {"dir//sub/", "sub"},
      {"dir/./name/.", "name"},
      {"dir/..", "dir/.."},
      {"/", "/"},
      {"C:", "C:"},
      {".", "."},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(command_file_name(in), out) << in;
}
