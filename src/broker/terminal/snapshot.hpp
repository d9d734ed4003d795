#pragma once
// An owned copy of the visible screen, and its two renderings: plain text,
// and text with escape sequences that redraw the screen with its colours.

#include <cstdint>
#include <string>
#include <vector>

#include "broker/terminal/emulator.hpp"

namespace atb::terminal {

class PtySession;

struct ScreenSnapshot {
  std::vector<std::vector<Cell>> grid;
  uint16_t cursor_row = 1;  // cursor line + 1, saturating
  uint16_t cursor_col = 1;
  uint16_t screen_lines = 0;
  uint16_t columns = 0;
};

// Copies the emulator's live screen (not its history).
ScreenSnapshot snapshot_emulator(const TerminalEmulator& emulator);
// Takes the session's screen lock for the copy only.
ScreenSnapshot take_screen_snapshot(PtySession& session);

std::string render_plain(const ScreenSnapshot& snapshot);
std::string render_ansi(const ScreenSnapshot& snapshot);

inline ScreenSnapshot snapshot_screen(PtySession& session) {
  return take_screen_snapshot(session);
}
inline std::string render_snapshot_plain(const ScreenSnapshot& s) {
  return render_plain(s);
}
inline std::string render_snapshot_ansi(const ScreenSnapshot& s) {
  return render_ansi(s);
}

}  // namespace atb::terminal
