#pragma once
// The user's console as a wrap session uses it: who answers the agent's
// terminal queries, the size the agent starts at, and the console's input
// side made raw for the session's run.

#include <termios.h>

#include <cstdint>
#include <optional>

#include "broker/terminal/pty_session.hpp"

namespace atb::wrap {

// Standard input and standard output are one terminal. That terminal sees
// every query the agent writes (the passthrough is byte for byte) and its
// answers come back as keystrokes, so it is the one answerer; the session's
// own emulator stays silent. Otherwise nobody would answer, and the emulator does.
bool console_answers_queries();

// The console's size: standard output, standard input, standard error, then
// the controlling terminal (`tty_fd`, -1 for none).
std::optional<terminal::ConsoleSize> console_size(int tty_fd);

// Rows and columns the agent starts at: the console's, 24 x 80 without one.
terminal::ConsoleSize start_size(int tty_fd);

// While it lives, a console in line mode on standard input reads single keys:
// no line editing, no echo, no signal keys, no CR/NL translation, so that
// keystrokes and the terminal's answers reach the agent at once and as sent,
// as when the agent runs directly. Output processing stays as it was. A
// console already raw (a launcher's), one not in the foreground, and a pipe
// are left alone. The modes are put back on destruction and input not yet
// read (a late answer, type-ahead) is dropped, so nothing lands in the shell.
class RawConsoleInput {
 public:
  RawConsoleInput();
  ~RawConsoleInput();
  RawConsoleInput(const RawConsoleInput&) = delete;
  RawConsoleInput& operator=(const RawConsoleInput&) = delete;

  bool changed() const { return saved_.has_value(); }

 private:
  std::optional<termios> saved_;
};

// The input modes RawConsoleInput sets, from the console's current ones.
termios raw_input_modes(termios t);

}  // namespace atb::wrap
