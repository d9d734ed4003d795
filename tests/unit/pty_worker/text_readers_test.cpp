/*
 * Covers the functions that read meaning out of agent output: the context-left percentage,
 * continuity blocks and signs of activity. Each takes text and returns a value or nothing, with no
 * state kept between calls, so the cases are independent. Many rows deal with letter case, Unicode
 * and broken bytes, because terminal output can contain any of them.
 */
#include <gtest/gtest.h>

#include "broker/pty_worker/context_left.hpp"
#include "broker/pty_worker/scanners.hpp"

namespace atb::pty_worker {
namespace {

TEST(ReadContextLeftPercent, Table) {
  struct Case {
    const char* text;
    // No value means that no notice may be found. Numbers above 100 are capped, so 250 gives 100,
    // but the four digits of 1234 do not match at all. With several notices the last one decides,
    // even when it cannot be read as a number.
    std::optional<int> want;
  } cases[] = {
      {"Context 12% left", 12},
      {"CONTEXT 40%   LEFT", 40},
      {"context 30% left ... later context 8% left", 8},
      {"context 250% left", 100},
      {"context 0% left", 0},
      {"context 1234% left", std::nullopt},
      {"context 12 % left", std::nullopt},
      {"context 12%left", std::nullopt},
      {"12% context left", std::nullopt},
      {"", std::nullopt},
      {"xcontext 5% left", std::nullopt},
      {"context 5% leftover", std::nullopt},
      {"context\u00a05%\u2003left", 5},  // Unicode blanks
      {"context 7% left then context \u0665% left",
       std::nullopt},                           // Arabic-Indic digit: last match has no value
      {"\u00e9context 5% left", std::nullopt},  // a letter before is no word boundary
      {"CoNtExT 9% LeFt", 9},
      {"conte\u0445t 9% left", std::nullopt},   // a Cyrillic letter inside the word
      {"\xff context 4% left \xc3", 4},         // invalid bytes around the notice
      {"cc cat, a clock: Context 6% left", 6},  // the first letter in either case, many times before
      {"CC Cat: context 3% left", 3},
      {"a cont", std::nullopt},
      {"the contex", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = read_context_left_percent(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
}

TEST(ParseContinuityBlock, Table) {
  struct Case {
    std::string text;
    std::optional<std::string> action;
    std::string content;
    // Bytes of text used up by the block, counted from the start of text and so including lines
    // before the header. Zero means the row does not check the exact count.
    size_t consumed;
  };
  // The first block takes 17 bytes for the kind line, 13 for the action line and 2 for "a" with
  // its line feed: 32, exactly where the second header starts.
  const std::string two = "kind: continuity\naction: save\na\nkind: continuity\naction: load\nb";
  // Lines between the kind and action lines are skipped, but an unknown action, or an action
  // before its kind line, gives no block. Content is trimmed of the blank line in front and the
  // line breaks at its end.
  const std::vector<Case> cases = {
      {"kind: continuity\naction: save\n\nhello\nworld", "save", "hello\nworld", 42},
      {"kind: continuity\naction: load", "load", "", 29},
      {"kind: continuity\nsome text\naction: uncertain\nnote", "uncertain", "note", 49},
      {"kind: continuity\naction: maybe\nnote", std::nullopt, "", 0},
      {"Kind: Continuity\r\nACTION: Save\r\nthe line\r\n", "save", "the line", 0},
      {two, "save", "a", 32},
      // A block ends where the next header starts, whichever line breaks it has.
      {"kind: continuity\r\naction: save\r\na\r\nkind: continuity\r\naction: load\r\nb", "save", "a", 35},
      {"kind: continuity\r\naction: save\r\n", "save", "", 32},
      {"kind: other\nkind: continuity\naction: save\nx", "save", "x", 43},
      {"action: save\nkind: continuity", std::nullopt, "", 0},
      {"", std::nullopt, "", 0},
      {"kind: CoNtInUiTy\naction: load", "load", "", 0},
      {"\u212aIND: continuity\naction: save\nx", "save", "x", 0},       // Kelvin sign lower-cases to k
      {"kind: cont\u0130nuity\naction: save\nx", std::nullopt, "", 0},  // dotted I gives i and a dot
  };
  for (const auto& c : cases) {
    auto got = parse_continuity_block(c.text);
    SCOPED_TRACE(c.text);
    if (!c.action) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->action, *c.action);
    EXPECT_EQ(got->content, c.content);
    if (c.consumed) {
      EXPECT_EQ(got->consumed, c.consumed);
    }
    // Checked for rows without an exact count too. Lower-casing can change the length of the text
    // (the Kelvin sign has three bytes, k has one), and the count must still fit the text that was
    // passed in.
    EXPECT_LE(got->consumed, c.text.size());
  }
}

TEST(CliActivity, MarkersByProgramAndDetection) {
  // The directory, the letter case and the -Code ending do not stop the program from being
  // recognised.
  EXPECT_EQ(cli_activity_markers("/usr/bin/Claude-Code").size(), 7u);
  EXPECT_EQ(cli_activity_markers("codex").front(), "Thinking...");
  EXPECT_EQ(cli_activity_markers("gemini").back(), "Executing");
  EXPECT_TRUE(cli_activity_markers("opencode").empty());

  // Only blanks remain once the escapes are removed, and blanks are not activity.
  EXPECT_EQ(detect_cli_activity({}, "\x1b[1m  \x1b[0m\r\n", ""), std::nullopt);
  // The last argument is the text expected to be echoed. Output that is nothing but this echo
  // proves no activity; the extra "ok" in the next call does.
  EXPECT_EQ(detect_cli_activity({}, "typed text", "typed text"), std::nullopt);
  EXPECT_EQ(detect_cli_activity({}, "typed text ok", "typed text"), "any_output");
  auto markers = cli_activity_markers("codex");
  // "Thinking..." heads the codex list and is the one returned, although "Running:" stands earlier
  // in the output.
  EXPECT_EQ(detect_cli_activity(markers, "run Running: now Thinking...", ""), "Thinking...");
  EXPECT_EQ(detect_cli_activity(markers, "msg with Running: inside", "msg with Running: inside"),
            std::nullopt);
}

}  // namespace
}  // namespace atb::pty_worker
