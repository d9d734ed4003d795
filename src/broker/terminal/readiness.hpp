#pragma once
// Whether an agent program shows its input prompt, and whether an editor or
// pager owns its terminal; decided from escape-free recent output and the
// emulated screen with its cursor.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace re2 {
class RE2;
}

namespace atb::terminal {

class PtySession;

// The emulated screen's text (trailing blanks removed, a line feed per row)
// and the 1-based cursor.
struct ScreenView {
  std::string text;
  std::optional<std::pair<uint16_t, uint16_t>> cursor;  // (row, column)
};

// Text then cursor, each read under the screen lock in its own hold.
ScreenView take_screen_view(PtySession& session);

struct WaitCondition {
  enum class Kind { Literal, Regex, Cursor, Elapsed, FirstFlag, SecondFlag };
  Kind kind = Kind::Literal;
  std::string literal;
  std::shared_ptr<const re2::RE2> regex;
  std::pair<uint16_t, uint16_t> cursor{0, 0};
  std::chrono::nanoseconds elapsed{0};
};
using WaitConditionSet = std::vector<WaitCondition>;

struct WaitContext {
  const ScreenView& view;
  std::chrono::nanoseconds elapsed = std::chrono::nanoseconds::max();
  bool first_flag = true;
  bool second_flag = false;
};

// What a met set was made of: the first kind present in this order.
enum class WaitMatch { SecondFlag, Text, Cursor, Elapsed, FirstFlag };

WaitConditionSet push_text_condition(WaitConditionSet set, std::string literal);
Result<WaitConditionSet> push_regex_condition(WaitConditionSet set, std::string_view pattern);
// Met when every condition holds; an empty set is never met.
std::optional<WaitMatch> wait_condition_met(const WaitConditionSet& set, const WaitContext& context);

bool cursor_line_is_prompt(const ScreenView& view);
// The cursor stands just past a prompt sign ("$", ">", ">>>", "codex>") that
// ends its row. Screen rows lose their trailing blanks, so the blank after the
// sign, which the patterns ask for, is gone from a prompt at the row's end.
bool cursor_row_ends_in_prompt(const ScreenView& view);
// The program's own input row where it is known (Claude Code, Codex, Gemini
// CLI, opencode, droid), else the generic prompt signs.
bool screen_shows_prompt(std::string_view cli, const ScreenView& view);
// Whether the program's own input row is known, so that nothing but it
// makes the program ready to type into.
bool input_row_known(std::string_view cli);
bool detect_cli_ready(std::string_view cli, std::string_view recent_output, uint64_t total_output_bytes,
                      const ScreenView& view);

// The readiness gate, over a screen view already taken.
bool detect_shell_prompt_on(std::string_view cli, std::string_view recent_output, uint64_t total_output_bytes,
                            bool mcp_boot_expected, bool mcp_boot_seen, std::string_view post_boot_output,
                            const ScreenView& view);
// The readiness gate the worker calls; takes the view from the session.
bool detect_shell_prompt(std::string_view cli, std::string_view recent_output, uint64_t total_output_bytes,
                         bool mcp_boot_expected, bool mcp_boot_seen, std::string_view post_boot_output,
                         PtySession& session);

// True when the tail of `output` shows a vim-style mode line, nano or a pager.
bool detect_editor_screen(std::string_view output);

}  // namespace atb::terminal
