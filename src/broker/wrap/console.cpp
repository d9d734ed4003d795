#include "broker/wrap/console.hpp"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace atb::wrap {

bool console_answers_queries() {
  if (!::isatty(0) || !::isatty(1)) return false;
  struct stat in {}, out {};
  if (::fstat(0, &in) != 0 || ::fstat(1, &out) != 0) return false;
  return in.st_rdev == out.st_rdev;
}

std::optional<terminal::ConsoleSize> console_size(int tty_fd) {
  if (auto size = terminal::read_console_size()) return size;
  struct winsize ws {};
  if (tty_fd >= 0 && ::ioctl(tty_fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0)
    return terminal::ConsoleSize{ws.ws_col, ws.ws_row};
  return std::nullopt;
}

terminal::ConsoleSize start_size(int tty_fd) {
  return console_size(tty_fd).value_or(terminal::ConsoleSize{80, 24});
}

termios raw_input_modes(termios t) {
  t.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INLCR | IGNCR | INPCK | ISTRIP | IXON);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | IEXTEN | ISIG);
  t.c_cflag |= CS8;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return t;
}

namespace {

bool same_modes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
}

}  // namespace

RawConsoleInput::RawConsoleInput() {
  if (!::isatty(0)) return;
  // A session in the background would be stopped by the change (SIGTTOU).
  if (::tcgetpgrp(0) != ::getpgrp()) return;
  termios now {};
  if (::tcgetattr(0, &now) != 0) return;
  // A console already reading single keys without echo stays as it was set.
  if (!(now.c_lflag & (ICANON | ECHO))) return;
  termios raw = raw_input_modes(now);
  if (same_modes(raw, now)) return;
  if (::tcsetattr(0, TCSANOW, &raw) != 0) return;
  saved_ = now;
}

RawConsoleInput::~RawConsoleInput() {
  if (!saved_) return;
  // Errors are dropped: the console may be gone (a hang-up).
  (void)::tcsetattr(0, TCSANOW, &*saved_);
  (void)::tcflush(0, TCIFLUSH);
}

}  // namespace atb::wrap
