/*
 * Decides from an agent program's output and its emulated screen whether it is waiting for typed
 * input, and from output alone whether an editor or pager has the terminal. Control runs from
 * detect_shell_prompt, which takes one view, to detect_shell_prompt_on, which rules out start
 * dialogs and then chooses, by the state of MCP booting, between detect_cli_ready, Codex's input
 * row, and a prompt sign in the output confirmed on the screen. Per-program screen tests sit
 * beneath these. Wait conditions are evaluated separately, and the Gemini test reuses them. Apart
 * from two compiled expressions nothing is kept between calls, so callers pass the boot flags and
 * byte count each time.
 */
#include "broker/terminal/readiness.hpp"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>

#include "broker/terminal/pty_session.hpp"
#include "broker/terminal/start_dialogs.hpp"
#include "broker/terminal/text_tail.hpp"
#include "broker/terminal/worker_util.hpp"
#include "broker/util/ansi_strip.hpp"
#include "common/unicode.hpp"

namespace atb::terminal {

namespace {

constexpr std::string_view kGeminiPrompt = "Type your message or @path/to/file";
// The ASCII signs need a blank after them, so a ">" inside other text does not match; "›" and "❯"
// match alone.
constexpr std::string_view kCodexPattern = "(codex> |> |\\$ |>>> |›|❯)";
constexpr std::string_view kGenericPattern = "(> |\\$ |>>> |›|❯)";

[[noreturn]] void fatal(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

// Pass one of the two constants above: the choice compares text, and anything but the Codex
// pattern selects the generic expression. The reference stays valid because both expressions are
// static.
const re2::RE2& compiled(std::string_view pattern, const char* failure) {
  // Constant patterns: compiled once, then only read.
  static const re2::RE2 codex{re2::StringPiece(kCodexPattern.data(), kCodexPattern.size())};
  static const re2::RE2 generic{re2::StringPiece(kGenericPattern.data(), kGenericPattern.size())};
  const re2::RE2& re = pattern == kCodexPattern ? codex : generic;
  // A constant that does not compile is a programming error no caller could recover from, so the
  // process stops here.
  if (!re.ok()) fatal(failure);
  return re;
}

bool matches(std::string_view pattern, const char* failure, std::string_view text) {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), compiled(pattern, failure));
}

// Turns the emulator's zero-based position into the view's 1-based one. Clamping comes before the
// addition, so it cannot overflow: -3 gives 1, 0 gives 1, 65534 and anything larger give 65535.
uint16_t saturating_plus_one(int v) {
  if (v < 0) v = 0;
  return v >= 65535 ? uint16_t{65535} : static_cast<uint16_t>(v + 1);
}

constexpr std::string_view kBoxRule = "\u2500";

// Takes a 1-based row, like the cursor. Row 0 and rows past the text give nothing, so callers can
// ask for a neighbour of the first or last row without checking.
std::optional<std::string_view> screen_row(const ScreenView& view, size_t row) {
  auto lines = split_text_lines(view.text);
  if (row == 0 || row > lines.size()) return std::nullopt;
  return lines[row - 1];
}

// Claude Code without a welcome banner: its header, and the cursor on a bare
// prompt sign between the two rules of its input box.
bool claude_input_box_shown(const ScreenView& view) {
  // cursor_line_is_prompt also proves that the cursor exists and its row is at least 1, which the
  // dereference and the row - 1 below rely on.
  if (!contains(view.text, "Claude Code") || !cursor_line_is_prompt(view)) return false;
  size_t row = view.cursor->first;
  auto above = screen_row(view, row - 1), below = screen_row(view, row + 1);
  auto ruled = [](std::optional<std::string_view> line) {
    // Only the first character is compared, so a rule with a title or other text further along
    // still counts.
    return line && unicode::trim(*line).substr(0, kBoxRule.size()) == kBoxRule;
  };
  return ruled(above) && ruled(below);
}

// Codex's input row holds the cursor and starts with its prompt sign, and no
// MCP server is still shown booting.
bool codex_input_row_shown(const ScreenView& view) {
  if (!view.cursor) return false;
  auto line = screen_row(view, view.cursor->first);
  if (!line) return false;
  constexpr std::string_view kSign = "\u203A";
  std::string_view text = unicode::trim(*line);
  if (text.substr(0, kSign.size()) != kSign) return false;
  // Both boot tests look at the whole screen, not just the input row, and the second one's literal
  // is lower case, hence the lowered copy.
  std::string lowered = unicode::to_ascii_lower(view.text);
  return !find_mcp_boot_marker(lowered) && !contains(lowered, "starting mcp server");
}

// A text shorter than the prefix compares unequal, since substr shortens the count instead of
// failing.
bool begins_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// opencode's input box: rows that begin with a heavy bar, closed by a row
// that begins with its heavy foot; the cursor stands in one of the bar rows.
// Its splash and a blank screen show none.
bool opencode_input_shown(const ScreenView& view) {
  constexpr std::string_view kBar = "\u2503", kFoot = "\u2579";
  if (!view.cursor) return false;
  auto lines = split_text_lines(view.text);
  const size_t row = view.cursor->first;
  // The cursor row is 1-based and the lines are zero-based, so row - 1 is the cursor's own line
  // and index row is the one beneath it. With the cursor on row 5, index 4 must hold the bar and
  // the search for the foot covers indexes 5 to 16.
  if (row == 0 || row > lines.size() || !begins_with(unicode::trim(lines[row - 1]), kBar)) return false;
  constexpr size_t kBoxRows = 12;
  for (size_t i = row; i < lines.size() && i < row + kBoxRows; ++i) {
    std::string_view line = unicode::trim(lines[i]);
    if (begins_with(line, kFoot)) return true;
    // A row with neither bar nor foot means the box is not closed, so a foot further down belongs
    // to something else.
    if (!begins_with(line, kBar)) return false;
  }
  return false;
}

// droid's input row: "> " at the start of the first row of a rounded box
// (a hint or the typed text after it). Its splash, its sign-in menus
// ("> Login") and its trust question draw their marks outside any box.
bool droid_input_shown(const ScreenView& view) {
  constexpr std::string_view kSide = "\u2502", kTop = "\u256D", kBottom = "\u2570";
  auto lines = split_text_lines(view.text);
  constexpr size_t kBoxRows = 16;
  // Starts at the second line because the box's top edge must be on the line before. The cursor
  // plays no part in this test.
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = unicode::trim(lines[i]);
    if (!begins_with(line, kSide)) continue;
    std::string_view inside = unicode::trim(line.substr(kSide.size()));
    // Trimming removes the blank after a lone sign, so a bare ">" is accepted besides "> " with
    // text.
    if (!(inside == ">" || begins_with(inside, "> ")) || !begins_with(unicode::trim(lines[i - 1]), kTop)) continue;
    for (size_t j = i + 1; j < lines.size() && j <= i + kBoxRows; ++j) {
      std::string_view below = unicode::trim(lines[j]);
      if (begins_with(below, kBottom)) return true;
      // Leaves only the inner search: this box has no bottom edge, but a later one on the screen
      // may still qualify.
      if (!begins_with(below, kSide)) break;
    }
  }
  return false;
}

bool text_condition_met(std::string_view literal, const ScreenView& view) {
  auto set = push_text_condition({}, std::string(literal));
  return wait_condition_met(set, WaitContext{view}).has_value();
}

}  // namespace

ScreenView take_screen_view(PtySession& session) {
  ScreenView view;
  // Output can arrive between the two reads and leave the cursor newer than the text, so users of
  // the view check the cursor's row against the number of lines before indexing.
  view.text = pty_screen_text(session);
  CursorPos pos = with_screen(session, [](const TerminalEmulator& e) { return e.cursor(); });
  view.cursor = std::make_pair(saturating_plus_one(pos.line), saturating_plus_one(pos.column));
  return view;
}

WaitConditionSet push_text_condition(WaitConditionSet set, std::string literal) {
  WaitCondition c;
  c.kind = WaitCondition::Kind::Literal;
  c.literal = std::move(literal);
  set.push_back(std::move(c));
  return set;
}

Result<WaitConditionSet> push_regex_condition(WaitConditionSet set, std::string_view pattern) {
  // Quiet keeps a bad pattern out of the log; the caller gets the message as an Error instead.
  // Shared ownership lets copies of the condition use one compiled expression.
  auto re = std::make_shared<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), re2::RE2::Quiet);
  if (!re->ok()) return Error(re->error());
  WaitCondition c;
  c.kind = WaitCondition::Kind::Regex;
  c.regex = std::move(re);
  set.push_back(std::move(c));
  return set;
}

// Stops at the first condition that fails, whatever its place in the set. The flags record only
// which kinds were present, to choose the result: a literal and an elapsed time that both hold
// report Text.
std::optional<WaitMatch> wait_condition_met(const WaitConditionSet& set, const WaitContext& context) {
  if (set.empty()) return std::nullopt;
  bool has_text = false, has_cursor = false, has_elapsed = false, has_first = false, has_second = false;
  for (const auto& c : set) {
    switch (c.kind) {
      case WaitCondition::Kind::Literal:
        if (!contains(context.view.text, c.literal)) return std::nullopt;
        has_text = true;
        break;
      case WaitCondition::Kind::Regex:
        // A condition without a compiled expression counts as unmet.
        if (!c.regex || !re2::RE2::PartialMatch(context.view.text, *c.regex)) return std::nullopt;
        has_text = true;
        break;
      case WaitCondition::Kind::Cursor:
        if (!context.view.cursor || *context.view.cursor != c.cursor) return std::nullopt;
        has_cursor = true;
        break;
      case WaitCondition::Kind::Elapsed:
        // A context built from a view alone has the largest possible elapsed time, so time
        // conditions hold for it unless the caller sets one.
        if (context.elapsed < c.elapsed) return std::nullopt;
        has_elapsed = true;
        break;
      case WaitCondition::Kind::FirstFlag:
        if (!context.first_flag) return std::nullopt;
        has_first = true;
        break;
      case WaitCondition::Kind::SecondFlag:
        if (!context.second_flag) return std::nullopt;
        has_second = true;
        break;
    }
  }
  // Every condition held by now. The set was not empty, so when none of these kinds was present it
  // held first flags only.
  if (has_second) return WaitMatch::SecondFlag;
  if (has_text) return WaitMatch::Text;
  if (has_cursor) return WaitMatch::Cursor;
  if (has_elapsed) return WaitMatch::Elapsed;
  (void)has_first;
  return WaitMatch::FirstFlag;
}

bool cursor_line_is_prompt(const ScreenView& view) {
  if (!view.cursor || view.cursor->first == 0) return false;
  auto lines = split_text_lines(view.text);
  size_t row = view.cursor->first;
  if (row > lines.size()) return false;
  // The sign must be alone on the row: "> fix" is not a prompt here, so text already typed makes
  // this false.
  std::string_view line = unicode::trim(lines[row - 1]);
  return line == ">" || line == "❯";
}

bool cursor_row_ends_in_prompt(const ScreenView& view) {
  if (!view.cursor || view.cursor->first == 0) return false;
  auto lines = split_text_lines(view.text);
  size_t row = view.cursor->first;
  if (row > lines.size()) return false;
  std::string_view line = lines[row - 1];
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  // Compares the last byte, so it covers only the ASCII signs. The multi-byte ones need no blank
  // and are found by the patterns.
  if (line.empty() || (line.back() != '$' && line.back() != '>')) return false;
  size_t chars = 0;
  // Counts characters, because the cursor's column is not a byte offset: "é$" is three bytes but
  // two characters. For "me@box:~$", nine characters, a cursor at column 10 passes and one on the
  // sign at column 9 does not.
  for (char c : line) chars += is_utf8_continuation(c) ? 0 : 1;
  // Past the sign: the program waits for input after it.
  return view.cursor->second > chars;
}

// Chooses by a name contained anywhere in the command, ignoring case, and the first hit wins. The
// pattern searches cover the whole screen, while the Claude and opencode tests are tied to the
// cursor's row.
bool screen_shows_prompt(std::string_view cli, const ScreenView& view) {
  std::string name = unicode::to_lower(cli);
  if (contains(name, "claude")) return cursor_line_is_prompt(view);
  if (contains(name, "gemini")) return text_condition_met(kGeminiPrompt, view);
  if (contains(name, "codex"))
    return matches(kCodexPattern, "static codex regex", view.text) || cursor_row_ends_in_prompt(view);
  if (contains(name, "opencode")) return opencode_input_shown(view);
  if (contains(name, "droid")) return droid_input_shown(view);
  return matches(kGenericPattern, "static generic regex", view.text) || cursor_row_ends_in_prompt(view);
}

bool input_row_known(std::string_view cli) {
  std::string name = unicode::to_lower(cli);
  // Keep these names in step with the branches of screen_shows_prompt; one missing here would be
  // reported as having no known input row.
  for (std::string_view known : {"claude", "gemini", "codex", "opencode", "droid"})
    if (contains(name, known)) return true;
  return false;
}

bool detect_cli_ready(std::string_view cli, std::string_view recent_output, uint64_t total_output_bytes,
                      const ScreenView& view) {
  std::string clean = strip_ansi_escapes(recent_output);
  // This mark in the output settles the answer before any look at the program's name or the
  // screen.
  if (contains(clean, "->pty:ready")) return true;
  std::string name = unicode::to_lower(cli);
  if (contains(name, "claude")) {
    // With a welcome text on the screen the prompt row is enough; without it the header and the
    // box's rules are asked for too.
    if (contains(view.text, "Welcome back") || contains(view.text, "Welcome to "))
      return cursor_line_is_prompt(view);
    return claude_input_box_shown(view);
  }
  if (contains(name, "gemini")) {
    std::string tail = unicode::to_lower(tail_from_char_start(clean, 2000));
    std::string screen = unicode::to_lower(view.text);
    // Checked before the prompt text, so a pending sign-in in either the output's tail or the
    // screen overrules a prompt that is visible.
    if (contains(tail, "waiting for auth") || contains(screen, "waiting for auth")) return false;
    return text_condition_met(kGeminiPrompt, view);
  }
  // opencode and droid draw their input only after a splash and their
  // start-up checks: nothing but their own input row counts.
  if (contains(name, "opencode") || contains(name, "droid")) return screen_shows_prompt(cli, view);
  // Codex and every other program: their screen pattern, or enough output.
  return screen_shows_prompt(cli, view) || total_output_bytes > 500;
}

bool detect_shell_prompt_on(std::string_view cli, std::string_view recent_output, uint64_t total_output_bytes,
                            bool mcp_boot_expected, bool mcp_boot_seen, std::string_view post_boot_output,
                            const ScreenView& view) {
  // A dialog before the input is never the input, whatever prompt signs it shows.
  if (find_start_dialog(cli, view)) return false;
  // Only this path uses the recent output and the byte count; once a boot is expected, neither can
  // make the program ready.
  if (!mcp_boot_expected) return detect_cli_ready(cli, recent_output, total_output_bytes, view);
  // Versions that never print the boot line are ready once their input row shows.
  if (!mcp_boot_seen) return contains(unicode::to_lower(cli), "codex") && codex_input_row_shown(view);
  std::string clean = strip_ansi_escapes(post_boot_output);
  // Output made up of escapes alone says nothing about a prompt, so the answer stays no until text
  // follows the boot.
  if (clean.empty()) return false;
  std::string_view tail = tail_from_char_start(clean, 800);
  bool codex = contains(unicode::to_lower(cli), "codex");
  bool marker = contains(tail, "> ") || contains(tail, "$ ") || contains(tail, ">>> ") ||
                contains(tail, "›") || contains(tail, "❯") || (codex && contains(tail, "codex> "));
  if (!marker) {
    auto lines = split_text_lines(tail);
    // Looks at the last six lines for a sign standing alone, which the searches above miss when no
    // blank follows it. Ten lines start at index 4; six or fewer start at 0, which also keeps the
    // unsigned subtraction from wrapping.
    size_t first = lines.size() > 6 ? lines.size() - 6 : 0;
    for (size_t i = first; i < lines.size() && !marker; ++i) {
      std::string_view line = unicode::trim(lines[i]);
      marker = line == "$" || line == ">" || line == "›" || line == ">>>" || line == "❯" ||
               (codex && unicode::equals_ignore_ascii_case(line, "codex>"));
    }
  }
  if (!marker) return false;
  // The output may hold a sign that has since been erased or scrolled away, so the current screen
  // has to agree.
  return screen_shows_prompt(cli, view);
}

bool detect_shell_prompt(std::string_view cli, std::string_view recent_output, uint64_t total_output_bytes,
                         bool mcp_boot_expected, bool mcp_boot_seen, std::string_view post_boot_output,
                         PtySession& session) {
  ScreenView view = take_screen_view(session);
  return detect_shell_prompt_on(cli, recent_output, total_output_bytes, mcp_boot_expected, mcp_boot_seen,
                                post_boot_output, view);
}

bool detect_editor_screen(std::string_view output) {
  std::string clean = strip_ansi_escapes(output);
  std::string_view tail = tail_from_char_start(clean, 500);
  constexpr std::string_view kArrows[] = {"\u23F4", "\u23F5", "\u25B6", "\u25BA"};
  bool arrow = false;
  for (auto a : kArrows) arrow = arrow || contains(tail, a);
  // A mode line together with one of the arrows is not taken for an editor, and this answer also
  // overrules the nano and pager texts tested below.
  if (arrow &&
      (contains(tail, "-- INSERT --") || contains(tail, "-- NORMAL --") || contains(tail, "-- VISUAL --"))) {
    return false;
  }
  // "-- VISUAL --" does not match inside "-- VISUAL LINE --", so the longer modes are listed by
  // themselves.
  constexpr std::string_view kModes[] = {"-- INSERT --",      "-- REPLACE --",      "-- VISUAL --",
                                         "-- VISUAL LINE --", "-- VISUAL BLOCK --", "-- SELECT --",
                                         "-- TERMINAL --"};
  for (auto mode : kModes) {
    size_t at = tail.find(mode);
    if (at == std::string_view::npos) continue;
    std::string_view rest = tail.substr(at + mode.size());
    size_t nl = rest.find('\n');
    if (nl != std::string_view::npos) rest = rest.substr(0, nl);
    // Only blanks may follow the mode on its line: "-- INSERT --" before a line break counts, "--
    // INSERT -- is shown" does not. Each mode is judged by its first place in the tail.
    if (rest.find_first_not_of(" \t") == std::string_view::npos) return true;
  }
  return contains(tail, "GNU nano") || contains(tail, "^G Get Help") || contains(tail, "(END)") ||
         contains(tail, "--More--");
}

}  // namespace atb::terminal
