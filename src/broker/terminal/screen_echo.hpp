#pragma once
// Reading a typed message back from the rendered screen. Input boxes redraw
// with cursor moves, wrap at the box's width, indent continuation rows and
// draw borders and prompt glyphs, so the screen is compared in a squeezed
// form: no white space, no box-drawing characters. Long pastes are shown by
// some programs as one placeholder ("[Pasted text #1 +11 lines]") or a
// preview of their start ("[Its first words... 11 lines]"), which counts as
// the echo when its number fits the text.

#include <cstddef>
#include <string>
#include <string_view>

namespace atb::terminal {

class TerminalEmulator;

// `text` without white space (ASCII, no-break and ideographic spaces) and
// without box-drawing and block characters (U+2500 to U+259F).
std::string squeeze_for_echo(std::string_view text);

// The squeezed screen: everything up to the cursor (rows above it, then its
// own row left of it), the cursor row's part left of the cursor, and the
// whole screen.
struct ScreenEchoView {
  std::string before_cursor;
  std::string cursor_row_before;
  std::string whole;
};
ScreenEchoView view_screen_for_echo(const TerminalEmulator& emulator);

// What the screen shows of one typed text.
struct ScreenEchoMarks {
  size_t tail_at_cursor = 0;     // bytes of the text's squeezed tail that end right at the cursor
  bool placeholder_at_cursor = false;
  size_t whole_count = 0;        // times the whole squeezed text is on the screen
  size_t preview_count = 0;      // times a preview of it ("[Its start... 21 lines]") is
  friend bool operator==(const ScreenEchoMarks&, const ScreenEchoMarks&) = default;
};

// `key` is squeeze_for_echo(typed text); `typed` the text as typed.
ScreenEchoMarks mark_screen_echo(const ScreenEchoView& view, std::string_view key, std::string_view typed);

// The tail at the cursor needs this many bytes (or the whole text when shorter).
inline constexpr size_t kEchoTailBytes = 32;

// True when `now` shows the text where `before` (the screen as it was when
// the text was typed) did not: its tail at the cursor, its paste placeholder
// there, or the whole text once more.
bool screen_echo_seen(const ScreenEchoMarks& before, const ScreenEchoMarks& now, size_t key_bytes);

// True while the text (or its placeholder) still sits at the cursor.
bool text_in_input(const ScreenEchoMarks& now, size_t key_bytes);

// True when nothing but prompt glyphs stands left of the cursor on its row.
bool input_row_empty(const ScreenEchoView& view);

// Follows the program's switches of bracketed paste (mode 2004) in its
// output; `tail` keeps a switch split across two chunks.
void track_bracketed_paste(bool& on, std::string& tail, std::string_view output);

// The text as one paste: the program then tells its line breaks from Enter.
std::string as_bracketed_paste(std::string_view text);

}  // namespace atb::terminal
