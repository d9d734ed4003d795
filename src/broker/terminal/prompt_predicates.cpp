/*
 * Each test looks for a combination of words anywhere in the text, in no particular order, so line
 * breaks and layout between them do not matter. The functions keep no state and do not call one
 * another, so one text may satisfy several of them.
 */
#include "broker/terminal/prompt_predicates.hpp"

#include <string>

#include "broker/terminal/text_tail.hpp"
#include "common/unicode.hpp"

namespace atb::terminal {

bool is_claude_trust_prompt(std::string_view text) {
  std::string t = unicode::to_lower(text);
  // The comma in "no," matters: a plain "no" would also match inside "not" or "now".
  return contains(t, "trust") && contains(t, "folder") && contains(t, "yes") && contains(t, "no,") &&
         contains(t, "exit");
}

bool is_bypass_permissions_prompt(std::string_view text) {
  std::string t = unicode::to_lower(text);
  bool subject = (contains(t, "bypass") && contains(t, "permission")) || contains(t, "dangerously");
  bool question =
      contains(t, "(yes/no)") || contains(t, "(y/n)") || (contains(t, "proceed") && contains(t, "yes")) ||
      (contains(t, "accept") && (contains(t, "risk") || (contains(t, "no,") && contains(t, "exit"))));
  return subject && question;
}

bool bypass_prompt_is_menu(std::string_view text) {
  std::string t = unicode::to_lower(text);
  // Tests only for the menu's words, not for its subject, so a match alone does not show that
  // permissions are being asked about.
  return contains(t, "accept") && contains(t, "exit") && contains(t, "enter") && contains(t, "confirm");
}

bool is_codex_upgrade_prompt(std::string_view text) {
  std::string t = unicode::to_lower(text);
  bool offer = (contains(t, "codex") && contains(t, "upgrade")) ||
               (contains(t, "codex") && contains(t, "new") && contains(t, "model")) ||
               (contains(t, "just") && contains(t, "got") && contains(t, "upgrade"));
  return offer && contains(t, "try") && contains(t, "existing");
}

bool is_gemini_trust_level_prompt(std::string_view text) {
  // From here on the tests are case-sensitive and use the text uncopied.
  return contains(text, "Modify Trust Level") &&
         (contains(text, "Trust this folder") || contains(text, "Trust parent folder"));
}

bool is_gemini_action_required_prompt(std::string_view text) {
  return contains(text, "Action Required") &&
         (contains(text, "Allow once") || contains(text, "Allow for this session"));
}

bool is_gemini_untrusted_banner(std::string_view text) {
  return contains(text, "folder is untrusted") && contains(text, "/permissions");
}

bool is_opencode_execute_prompt(std::string_view text) {
  return contains(text, "EXECUTE") && contains(text, "impact:") &&
         (contains(text, "Yes, allow") || contains(text, "Yes, and always allow"));
}

}  // namespace atb::terminal
