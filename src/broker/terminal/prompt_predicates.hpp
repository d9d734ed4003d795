#pragma once
// Recognisers of the prompts agent programs stop on at start-up, over
// escape-free screen text. Plain byte substring tests; the ones marked
// lower-cased test lower-case keywords on a lower-cased copy.

#include <string_view>

namespace atb::terminal {

bool is_claude_trust_prompt(std::string_view text);        // lower-cased
bool is_bypass_permissions_prompt(std::string_view text);  // lower-cased
bool bypass_prompt_is_menu(std::string_view text);         // lower-cased
bool is_codex_upgrade_prompt(std::string_view text);       // lower-cased
bool is_gemini_trust_level_prompt(std::string_view text);
bool is_gemini_action_required_prompt(std::string_view text);
bool is_gemini_untrusted_banner(std::string_view text);
bool is_opencode_execute_prompt(std::string_view text);

// Names the worker's responders use.
inline bool is_claude_folder_trust_prompt(std::string_view text) {
  return is_claude_trust_prompt(text);
}
inline bool is_menu_confirmation(std::string_view text) {
  return bypass_prompt_is_menu(text);
}

}  // namespace atb::terminal
