/*
 * Feeds sample screen texts to eight predicates that recognise the start-up and permission prompts
 * of several agent programs. Rows that should match sit beside near misses, so the table shows
 * which wording a predicate depends on. The predicates are called with nothing but the text, so
 * rows can be added or moved freely.
 */
#include "broker/terminal/prompt_predicates.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace atb::terminal;

TEST(PromptPredicates, RecogniseEachPrompt) {
  struct Case {
    const char* name;
    std::function<bool(std::string_view)> predicate;
    std::string text;
    bool expected;
  };
  // Letter case counts for some predicates and not for others: "TRUST" and "FOLDER" still match
  // the first one, while a lower-case "modify trust level" fails. The y/n question is a bypass
  // prompt but not a menu, so the two bypass predicates must be able to disagree. The word
  // "bypass" with a yes/no choice is not enough by itself.
  const Case cases[] = {
      {"claude trust", is_claude_trust_prompt,
       "Do you TRUST the files in this FOLDER?\n1. Yes, proceed\n2. No, exit", true},
      {"claude trust without exit", is_claude_trust_prompt,
       "Do you trust this folder? 1. Yes, proceed 2. No, quit", false},
      {"bypass menu", is_bypass_permissions_prompt,
       "WARNING: Bypass Permissions mode\n1. No, exit\n2. Yes, I accept\nEnter to confirm", true},
      {"bypass menu form", bypass_prompt_is_menu,
       "WARNING: Bypass Permissions mode\n1. No, exit\n2. Yes, I accept\nEnter to confirm", true},
      {"dangerously y/n", is_bypass_permissions_prompt, "Run with --dangerously-skip-permissions? (y/n)",
       true},
      {"dangerously y/n is no menu", bypass_prompt_is_menu, "Run with --dangerously-skip-permissions? (y/n)",
       false},
      {"bypass alone", is_bypass_permissions_prompt, "bypass this? (yes/no) accept the risk", false},
      {"bypass accept risk", is_bypass_permissions_prompt, "bypass permissions: I accept the risk", true},
      {"codex upgrade", is_codex_upgrade_prompt,
       "Codex just got an upgrade! Try the new model or use existing model", true},
      {"codex upgrade without existing", is_codex_upgrade_prompt,
       "Codex just got an upgrade! Try the new model", false},
      {"gemini trust", is_gemini_trust_level_prompt, "Modify Trust Level\n Trust parent folder", true},
      {"gemini trust lower case", is_gemini_trust_level_prompt, "modify trust level\n Trust this folder",
       false},
      {"gemini action", is_gemini_action_required_prompt, "Action Required: Allow for this session", true},
      {"gemini action without choice", is_gemini_action_required_prompt, "Action Required: Deny", false},
      {"gemini untrusted", is_gemini_untrusted_banner, "This folder is untrusted; see /permissions", true},
      {"opencode", is_opencode_execute_prompt, "EXECUTE ls\nimpact: none\nYes, and always allow", true},
      {"opencode without yes", is_opencode_execute_prompt, "EXECUTE ls\nimpact: none\nNo", false},
  };
  // Several rows share a predicate, so the row's name is printed to tell which one failed.
  for (const auto& c : cases) EXPECT_EQ(c.predicate(c.text), c.expected) << c.name;
}

TEST(PromptPredicates, EmptyTextMatchesNothing) {
  // The braced list compiles because these functions have the same signature; one with different
  // parameters would need a check of its own.
  for (auto p : {is_claude_trust_prompt, is_bypass_permissions_prompt, bypass_prompt_is_menu,
                 is_codex_upgrade_prompt, is_gemini_trust_level_prompt, is_gemini_action_required_prompt,
                 is_gemini_untrusted_banner, is_opencode_execute_prompt}) {
    EXPECT_FALSE(p(""));
  }
}
