// Runs of printable ASCII written into the grid without the library's
// per-character work. The library stays the authority: before cells are
// written here, it prints the run's first characters itself, and they must
// come out as plain one-cell glyphs in a row (so its parser is in its ground
// state, no insert mode, no double-width line, and the character set in use
// leaves the run alone); then it moves its cursor over the cells written
// here, and prints the run's last character itself, so that a combining
// character that follows finds it. Anything unexpected leaves the rest of the
// run to the library. What the witnesses showed holds while the library is
// given nothing but text, carriage returns and line feeds: a run then starts
// without them (a flood of lines costs no witness per line). The scan that
// finds runs follows control sequences as
// the library's parser does; where it guesses wrong, the library's own
// printing of the run's start shows it, and the guess costs speed, not a cell.

#include <vterm.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "broker/terminal/emulator.hpp"

namespace atb::terminal {

namespace {

// Shorter runs cost more in the extra calls than the library's own path.
constexpr size_t kMinTextRun = 16;
constexpr size_t kMinCellsWritten = 8;

bool printable(unsigned char c) {
  return c >= 0x20 && c < 0x7f;
}

// The end of the printable run from `i`, eight bytes a test while all eight
// are printable (exact: a word with any other byte is left to the byte loop).
size_t printable_run_end(const unsigned char* bytes, size_t i, size_t n) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  for (; i + 8 <= n; i += 8) {
    uint64_t x;
    std::memcpy(&x, bytes + i, sizeof x);
    const uint64_t below_space = (x - kOnes * 0x20) & ~x & kHigh;
    const uint64_t del_or_above = (x | (((x & ~kHigh) + kOnes) & kHigh)) & kHigh;  // 0x7f, or high bit set
    if ((below_space | del_or_above) != 0) break;
  }
  while (i < n && printable(bytes[i])) ++i;
  return i;
}

// The library's character sets change printable ASCII in two ways only: line
// drawing maps every one of ` a-z { | } ~ (and may map _), the UK set maps #.
// One character of each kind the run holds, printed by the library as
// itself, shows that the set in use leaves all of that kind alone.
bool drawing_sensitive(unsigned char c) {
  return c >= 0x5f && c < 0x7f;
}
bool drawing_witness(unsigned char c) {
  return c >= 0x60 && c < 0x7f;
}

}  // namespace

void TerminalEmulator::write_to_parser(std::string_view bytes) {
  if (bytes.empty()) return;
  // Origin mode and left/right margins are only set by a private-mode sequence.
  if (margins_unset_ && bytes.find('?') != std::string_view::npos) margins_unset_.reset();
  vterm_input_write(vt_, bytes.data(), bytes.size());
}

// Follows escape sequences and strings roughly as the library's parser does,
// so that their printable bytes are not taken for text.
void TerminalEmulator::scan_control(unsigned char c) {
  constexpr unsigned char kEsc = 0x1b, kCan = 0x18, kSub = 0x1a, kBel = 0x07;
  if (c == kCan || c == kSub) {
    scan_state_ = ScanState::Ground;
    return;
  }
  switch (scan_state_) {
    case ScanState::Ground:
      if (c == kEsc) scan_state_ = ScanState::Escape;
      break;
    case ScanState::Escape:
      if (c == '[') {
        scan_state_ = ScanState::Csi;
      } else if (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_') {
        scan_state_ = ScanState::String;
      } else if (c >= 0x20 && c < 0x30) {
        scan_state_ = ScanState::EscapeIntermediate;
      } else if (c >= 0x30 && c < 0x7f) {
        // A restored cursor may bring back the modes saved with it.
        if (c == '8') margins_unset_.reset();
        scan_state_ = ScanState::Ground;
      }
      break;
    case ScanState::EscapeIntermediate:
      if (c == kEsc) {
        scan_state_ = ScanState::Escape;
      } else if (c >= 0x30 && c < 0x7f) {
        scan_state_ = ScanState::Ground;
      }
      break;
    case ScanState::Csi:
      if (c >= 0x80) {
        scan_state_ = ScanState::Ground;  // the library takes it for text
      } else if (c == kEsc) {
        scan_state_ = ScanState::Escape;
      } else if (c >= 0x40 && c < 0x7f) {
        if (c == 'u') margins_unset_.reset();  // the other restored cursor
        scan_state_ = ScanState::Ground;
      }
      break;
    case ScanState::String:
      if (c == kBel) {
        scan_state_ = ScanState::Ground;
      } else if (c == kEsc) {
        scan_state_ = ScanState::StringEscape;
      }
      break;
    case ScanState::StringEscape:
      if (c == '\\') {
        scan_state_ = ScanState::Ground;
      } else {
        scan_state_ = ScanState::Escape;
        scan_control(c);
      }
      break;
  }
}

void TerminalEmulator::feed_with_text_runs(std::string_view data) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  const size_t n = data.size();
  size_t written = 0;  // the library has every byte before this one
  size_t i = 0;
  // A byte above ASCII since the last control character: the library's
  // UTF-8 decoder, which ignores the character sets, may go on through the
  // text after it (a control sequence cut short by such a byte is text from
  // there), so a run there is left whole to the library. At the start of
  // the data the library's own text starts too: each chunk is one write.
  bool above_ascii = false;
  while (i < n) {
    if (scan_state_ == ScanState::Ground) {
      const size_t start = i;
      i = printable_run_end(bytes, i, n);
      if (text_runs_ && i - start >= kMinTextRun && !above_ascii) {
        write_to_parser(data.substr(written, start - written));
        written = write_text_run(data, start, i);
      }
      if (i == n) break;
    } else if (scan_state_ == ScanState::Csi && bytes[i] == 'b') {
      // A repeat: the library must have printed everything before it to say
      // what it would repeat. One with nothing to repeat is cancelled.
      write_to_parser(data.substr(written, i - written));
      written = i;
      if (last_glyph_width_ == 0) {
        vterm_input_write(vt_, "\x18", 1);
        written = i + 1;
      }
    }
    if (bytes[i] >= 0x7f) {
      above_ascii = true;
      witnessed_ = 0;
    } else if (bytes[i] < 0x20) {
      above_ascii = false;
      if (bytes[i] != '\r' && bytes[i] != '\n') witnessed_ = 0;
    }
    scan_control(bytes[i++]);
  }
  write_to_parser(data.substr(written));
}

// Writes what it can of the run [start, end) into the grid, the rest of its
// beginning through the library; returns where the library's share goes on.
size_t TerminalEmulator::write_text_run(std::string_view data, size_t start, size_t end) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  bool any_drawing = false;
  size_t witness_end = start + 1;  // the run's beginning the library prints itself
  bool drawing_seen = false, pound_seen = false;
  // The first character may come from a single shift's set: the witnesses are taken after it.
  size_t i = start + 1;
  for (; i < end && !drawing_seen; ++i) {
    const unsigned char c = bytes[i];
    if (drawing_sensitive(c)) any_drawing = true;
    if (drawing_witness(c)) {
      drawing_seen = true;
      witness_end = std::max(witness_end, i + 1);
    } else if (!pound_seen && c == '#') {
      pound_seen = true;
      witness_end = std::max(witness_end, i + 1);
    }
  }
  // Past the line-drawing witness only the first '#' still matters.
  if (!pound_seen && i < end) {
    if (const void* pound = std::memchr(bytes + i, '#', end - i)) {
      pound_seen = true;
      witness_end =
          std::max(witness_end, static_cast<size_t>(static_cast<const unsigned char*>(pound) - bytes) + 1);
    }
  }
  // What earlier witnesses showed of the set in use still holds: the run's
  // start needs no printing by the library, unless its row is drawn double
  // width or height. (Nothing came since that could start a single shift.)
  bool set_checked = false;
  if (witnessed_ != 0) {
    // The first character counts too: no single shift can be pending.
    const bool drawing = any_drawing || drawing_sensitive(bytes[start]);
    const bool pound = pound_seen || bytes[start] == '#';
    const auto need = static_cast<uint8_t>((drawing ? kWitnessedDrawing : 0) | (pound ? kWitnessedPound : 0));
    if ((witnessed_ & need) == need) {
      VTermPos pos{};
      vterm_state_get_cursorpos(state_, &pos);
      const VTermLineInfo* line = vterm_state_get_lineinfo(state_, pos.row);
      set_checked = line && !line->doublewidth && !line->doubleheight;
    }
  }
  // The library's share always ends with the run's last character: a byte
  // above ASCII right after it is then decoded as it would have been.
  if (!set_checked && ((any_drawing && !drawing_seen) || witness_end + kMinCellsWritten >= end)) return start;

  i = start;
  while (end - i >= kMinTextRun) {
    if (!set_checked) {
      if (!printed_plainly(data.substr(i, witness_end - i))) return witness_end;
      witnessed_ |=
          static_cast<uint8_t>((drawing_seen ? kWitnessedDrawing : 0) | (pound_seen ? kWitnessedPound : 0));
      set_checked = true;
      i = witness_end;
    } else if (i > start) {
      // A run that wrapped: the new row's first cell is the library's.
      if (!printed_plainly(data.substr(i, 1))) return i + 1;
      ++i;
    }
    if (end - i <= kMinCellsWritten || !margins_unset()) return i;
    VTermPos pos{};
    vterm_state_get_cursorpos(state_, &pos);
    if (pos.col >= cols_ - 1) return i;
    // Cells up to the row's last column, which the library fills itself (it
    // decides whether the cursor waits there to wrap); the run's last
    // character is the library's too.
    const size_t room = static_cast<size_t>(cols_ - 1 - pos.col);
    const size_t count = std::min(end - i - 1, room);
    if (count < kMinCellsWritten) {
      if (room >= end - i - 1) return i;
      // The run goes on past this row: the library fills the row, then wraps.
      const size_t row_end = i + room + 1;
      vterm_input_write(vt_, data.data() + i, row_end - i);
      i = row_end;
      continue;
    }
    if (!move_cursor_forward(pos.row, pos.col, static_cast<int>(count))) return i;
    Cell* out = (*active_)[static_cast<size_t>(pos.row)].data() + pos.col;
    // A copy of the pen: the stores into the row would otherwise make every step reload it.
    const Cell pen = pen_cell_;
    for (size_t k = 0; k < count; ++k) {
      out[k] = pen;
      out[k].ch = bytes[i + k];
    }
    direct_text_cells_ += count;
    i += count;
    if (count == room && end - i > 1) {
      // The library prints the row's last cell and wraps at the next one.
      vterm_input_write(vt_, data.data() + i, 1);
      ++i;
    }
  }
  return i;
}

// Lets the library print `text` (printable ASCII) and watches what it does.
bool TerminalEmulator::printed_plainly(std::string_view text) {
  GlyphProbe probe{text};
  probe_ = &probe;
  vterm_input_write(vt_, text.data(), text.size());
  probe_ = nullptr;
  if (!probe.plain || probe.seen != text.size()) {
    // The bytes may have been part of a sequence after all.
    margins_unset_.reset();
    witnessed_ = 0;
    return false;
  }
  // The cursor went on past the last glyph: it does not wait at the margin to wrap.
  VTermPos pos{};
  vterm_state_get_cursorpos(state_, &pos);
  return pos.row == probe.row && pos.col == probe.first_col + static_cast<int>(text.size());
}

// Asks the library (its parser is in its ground state) whether origin mode and
// left/right margins are both off: then a cursor moved forward within the row
// lands where it was sent. The mode query is a control sequence, and with
// origin mode on any control sequence brings the cursor into the scrolling
// region: it is asked only where that moves nothing, as the region and the
// margins, read first by requests that move nothing at all, show.
bool TerminalEmulator::margins_unset() {
  if (margins_unset_) return *margins_unset_;
  const std::string region = ask_library("\x1bP$qr\x1b\\\x1bP$qs\x1b\\");
  int top = 0, bottom = 0, left = 0, right = 0, used = 0;
  if (std::sscanf(region.c_str(), "\x1bP1$r%d;%dr\x1b\\\x1bP1$r%d;%ds\x1b\\%n", &top, &bottom, &left, &right,
                  &used) != 4 ||
      static_cast<size_t>(used) != region.size())
    return false;
  VTermPos pos{};
  vterm_state_get_cursorpos(state_, &pos);
  if (pos.row < top - 1 || pos.row > bottom - 1 || pos.col < left - 1 || pos.col > right - 1) return false;
  margins_unset_ = ask_library("\x1b[?6$p\x1b[?69$p") == "\x1b[?6;2$y\x1b[?69;2$y";
  return *margins_unset_;
}

std::string TerminalEmulator::ask_library(std::string_view request) {
  std::string replies;
  reply_capture_ = &replies;
  vterm_input_write(vt_, request.data(), request.size());
  reply_capture_ = nullptr;
  return replies;
}

bool TerminalEmulator::move_cursor_forward(int row, int col, int count) {
  // Once per run: formatted by hand, as a printf costs more than the cells it skips.
  char seq[24] = "\x1b[";
  char* end = std::to_chars(seq + 2, seq + sizeof seq - 1, count).ptr;
  *end++ = 'C';
  vterm_input_write(vt_, seq, static_cast<size_t>(end - seq));
  VTermPos now{};
  vterm_state_get_cursorpos(state_, &now);
  if (now.row == row && now.col == col + count) return true;
  // Not what the library does with these modes off: put the cursor back and
  // leave all text to the library from now on.
  text_runs_ = false;
  if (now.row == row && now.col > col) {
    int len = std::snprintf(seq, sizeof seq, "\x1b[%dD", now.col - col);
    vterm_input_write(vt_, seq, static_cast<size_t>(len));
  }
  return false;
}

}  // namespace atb::terminal
