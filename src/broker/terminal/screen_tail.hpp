#pragma once
// A program's last words as its screen shows them.

#include <cstddef>
#include <string>

#include "broker/terminal/emulator.hpp"

namespace atb::terminal {

// The last lines the screen shows that hold more than blanks, oldest first,
// each without its trailing blanks, joined by line feeds: blank lines
// (padding) dropped, blanks drawn as cursor moves kept between words. Lines
// that scrolled off the top of the main screen come before the visible ones.
// Whole lines within `max_bytes`; a last line longer than that keeps its end,
// cut at a character start. Empty when the screen shows nothing.
std::string last_screen_lines(const TerminalEmulator& screen, size_t max_bytes);

}  // namespace atb::terminal
