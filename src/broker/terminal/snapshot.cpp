/*
 * Copies an emulator's cells and cursor into a ScreenSnapshot and turns that copy into text, so
 * rendering needs no access to the live screen. render_plain writes characters alone, while
 * render_ansi also compares each cell's attributes with those in force and emits an escape
 * sequence where they change. Cursor positions are 0-based in the emulator and 1-based in the
 * snapshot and in the sequences.
 */
#include "broker/terminal/snapshot.hpp"

#include <fmt/format.h>

#include "broker/terminal/pty_session.hpp"
#include "common/unicode.hpp"

namespace atb::terminal {

namespace {

uint16_t saturating_u16(long v) {
  if (v < 0) return 0;
  return v > 65535 ? uint16_t{65535} : static_cast<uint16_t>(v);
}

struct Attrs {
  bool bold = false;
  bool inverse = false;
  bool underline = false;
  CellColor fg = CellColor::named_color(kNamedForeground);
  CellColor bg = CellColor::named_color(kNamedBackground);
  friend bool operator==(const Attrs&, const Attrs&) = default;
};

Attrs attrs_of(const Cell& c) {
  return Attrs{(c.flags & cell_flags::kBold) != 0, (c.flags & cell_flags::kInverse) != 0,
               (c.flags & cell_flags::kAnyUnderline) != 0, c.fg, c.bg};
}

// Adds the parameters of one colour, with a leading semicolon, to an SGR sequence that the caller
// has opened and will close.
void append_color(std::string& out, const CellColor& c, bool foreground) {
  switch (c.kind) {
    case CellColor::Kind::Named: {
      unsigned n = c.named();
      // 259 to 266 fold onto 0 to 7, so 260 becomes 1 and gives 31 as a foreground or 41 as a
      // background. Other values above 15 add nothing, which leaves the default colour set by the
      // sequence's leading 0.
      if (n >= 259 && n <= 266) n -= 259;
      if (n <= 7) {
        fmt::format_to(std::back_inserter(out), ";{}", (foreground ? 30 : 40) + n);
      } else if (n >= 8 && n <= 15) {
        fmt::format_to(std::back_inserter(out), ";{}", (foreground ? 90 : 100) + (n - 8));
      }
      break;
    }
    case CellColor::Kind::Indexed:
      fmt::format_to(std::back_inserter(out), ";{};5;{}", foreground ? 38 : 48, c.index());
      break;
    case CellColor::Kind::Rgb:
      fmt::format_to(std::back_inserter(out), ";{};2;{};{};{}", foreground ? 38 : 48, c.red(), c.green(),
                     c.blue());
      break;
  }
}

}  // namespace

ScreenSnapshot snapshot_emulator(const TerminalEmulator& emulator) {
  ScreenSnapshot snap;
  int lines = emulator.screen_lines();
  int cols = emulator.columns();
  snap.grid.resize(static_cast<size_t>(lines));
  for (int l = 0; l < lines; ++l) {
    auto& row = snap.grid[static_cast<size_t>(l)];
    row.reserve(static_cast<size_t>(cols));
    for (int c = 0; c < cols; ++c) row.push_back(emulator.cell(l, c));
  }
  CursorPos pos = emulator.cursor();
  snap.cursor_row = saturating_u16(static_cast<long>(pos.line < 0 ? 0 : pos.line) + 1);
  snap.cursor_col = saturating_u16(static_cast<long>(pos.column < 0 ? 0 : pos.column) + 1);
  snap.screen_lines = saturating_u16(lines);
  snap.columns = saturating_u16(cols);
  return snap;
}

ScreenSnapshot take_screen_snapshot(PtySession& session) {
  return with_screen(session, [](const TerminalEmulator& e) { return snapshot_emulator(e); });
}

std::string render_plain(const ScreenSnapshot& snapshot) {
  std::string out;
  for (const auto& row : snapshot.grid) {
    // Trimming the row's trailing spaces stops at the line feed of the row before, so a blank row
    // becomes an empty line.
    for (const auto& cell : row) unicode::append_utf8(out, cell.ch);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    out.push_back('\n');
  }
  return out;
}

std::string render_ansi(const ScreenSnapshot& snapshot) {
  std::string out;
  out.reserve(static_cast<size_t>(snapshot.screen_lines) * snapshot.columns * 6 + 24);
  out += "\x1b[0m\x1b[H\x1b[2J";
  const Attrs defaults;
  Attrs current;
  size_t row_number = 0;
  for (const auto& row : snapshot.grid) {
    ++row_number;
    fmt::format_to(std::back_inserter(out), "\x1b[{};1H", row_number > 65535 ? size_t{65535} : row_number);
    for (const auto& cell : row) {
      // The wide character before it already covers this column; printing the spacer too would
      // push the rest of the row to the right.
      if (cell.flags & cell_flags::kWideCharSpacer) continue;
      Attrs a = attrs_of(cell);
      if (a != current) {
        if (a == defaults) {
          out += "\x1b[0m";
        } else {
          // Starting from a reset means attributes that ended need no codes of their own: going
          // from underlined to bold with indexed foreground 200 gives "\x1b[0;1;38;5;200", then
          // the background and "m".
          out += "\x1b[0";
          if (a.bold) out += ";1";
          if (a.underline) out += ";4";
          if (a.inverse) out += ";7";
          append_color(out, a.fg, true);
          append_color(out, a.bg, false);
          out += "m";
        }
        current = a;
      }
      unicode::append_utf8(out, cell.ch);
    }
  }
  if (current != defaults) out += "\x1b[0m";
  fmt::format_to(std::back_inserter(out), "\x1b[{};{}H", snapshot.cursor_row == 0 ? 1 : snapshot.cursor_row,
                 snapshot.cursor_col == 0 ? 1 : snapshot.cursor_col);
  return out;
}

}  // namespace atb::terminal
