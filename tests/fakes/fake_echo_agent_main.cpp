// An agent stand-in for the PTY worker's tests: echoes typed bytes as a
// terminal shows them (a line feed as CR LF), records every byte it was sent,
// and prints what it is told to.
//
// Environment:
//   FAKE_BANNER        printed at start (escapes \n \r \e \\ are decoded)
//   FAKE_BANNER_AGAIN_MS  print the banner a second time after this many ms
//   FAKE_PROMPT        printed after the banner and after each line (default "> ")
//   FAKE_NO_ECHO=1     do not echo typed bytes
//   FAKE_INPUT_LOG     file that receives every byte read from the terminal
//   FAKE_ENV_LOG       file that receives "TRELLAN_AGENT_NAME=..." and
//                      "TRELLAN_AGENT_TOKEN=..." lines at start
//   FAKE_LINE_LOG      file that gets, at each carriage return, one JSON line
//                      {"t_ns": CLOCK_MONOTONIC nanoseconds, "text": bytes typed since the last one}
//   In these paths "{agent}" stands for $TRELLAN_AGENT_NAME.
//   FAKE_EXIT=N        exit with code N right after the banner
//   FAKE_SIGNAL=N      end by signal N right after the banner
//   FAKE_FLOOD=N       after the banner write N bytes of text, then print "flood done"
//   FAKE_STUBBORN=1    ignore SIGHUP and SIGTERM, and keep running once the terminal is gone
// Ctrl-L redraws the screen: every line submitted so far, then the prompt.
// Lines ended by a carriage return:
//   say TEXT    prints TEXT with escapes decoded
//   pause MS    waits MS milliseconds (output after it comes in a chunk of its own)
//   exit N      exits with code N
//   signal N    ends by signal N
//   size        prints "size ROWSxCOLS"
//   argv0       prints "argv0 [NAME]", the name it was started under

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

int g_log = -1;
int g_line_log = -1;
std::string g_typed;  // bytes since the last carriage return, for FAKE_LINE_LOG
std::string g_argv0;
std::string g_history;

void out(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(1, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::_Exit(3);
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::string unescape(std::string_view s) {
  std::string r;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char c = s[++i];
      r.push_back(c == 'n' ? '\n' : c == 'r' ? '\r' : c == 'e' ? '\x1b' : c);
    } else {
      r.push_back(s[i]);
    }
  }
  return r;
}

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// The path with "{agent}" replaced by this agent's name.
std::string agent_path(const char* path) {
  std::string p(path);
  const char* name = std::getenv("TRELLAN_AGENT_NAME");
  for (auto at = p.find("{agent}"); at != std::string::npos; at = p.find("{agent}"))
    p.replace(at, 7, name ? name : "");
  return p;
}

// One JSON line with the monotonic time and the text typed since the last one.
void log_line() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  std::string text =
      "{\"t_ns\":" + std::to_string(static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec) +
      ",\"text\":\"";
  for (unsigned char c : g_typed) {
    if (c == '"' || c == '\\') {
      text.push_back('\\');
      text.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      static const char* hex = "0123456789abcdef";
      text += "\\u00";
      text.push_back(hex[c >> 4]);
      text.push_back(hex[c & 15]);
    } else {
      text.push_back(static_cast<char>(c));
    }
  }
  text += "\"}\n";
  (void)!::write(g_line_log, text.data(), text.size());
  g_typed.clear();
}

void end_by_signal(int sig) {
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  std::_Exit(99);
}

void flood(long bytes) {
  std::string block;
  const std::string line = "flood line: the quick brown fox jumps over the lazy dog 0123456789\r\n";
  while (bytes > 0) {
    size_t take = static_cast<size_t>(std::min<long>(bytes, static_cast<long>(line.size())));
    block.append(line, 0, take);
    bytes -= static_cast<long>(take);
    if (block.size() >= 65536) {
      out(block);
      block.clear();
    }
  }
  out(block);
  out("\r\nflood done\r\n");
}

void run_line(const std::string& line) {
  if (line.rfind("say ", 0) == 0) return out(unescape(line.substr(4)));
  if (line.rfind("pause ", 0) == 0) {
    ::usleep(static_cast<useconds_t>(std::atoi(line.c_str() + 6)) * 1000u);
    return;
  }
  if (line == "argv0") return out("argv0 [" + g_argv0 + "]\r\n");
  if (line.rfind("exit", 0) == 0) std::_Exit(std::atoi(line.c_str() + 4));
  if (line.rfind("signal ", 0) == 0) end_by_signal(std::atoi(line.c_str() + 7));
  if (line == "size") {
    winsize ws{};
    ::ioctl(0, TIOCGWINSZ, &ws);
    out("size " + std::to_string(ws.ws_row) + "x" + std::to_string(ws.ws_col) + "\r\n");
  }
}

// A line as the terminal shows it: each line feed as CR LF.
std::string onlcr(std::string_view text) {
  std::string shown;
  for (char c : text) {
    if (c == '\n') shown.push_back('\r');
    shown.push_back(c);
  }
  return shown;
}

}  // namespace

int main(int, char** argv) {
  g_argv0 = argv[0] ? argv[0] : "";
  termios t{};
  if (::tcgetattr(0, &t) == 0) {
    ::cfmakeraw(&t);
    ::tcsetattr(0, TCSANOW, &t);
  }
  if (const char* path = env("FAKE_INPUT_LOG"))
    g_log = ::open(agent_path(path).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (const char* path = env("FAKE_LINE_LOG"))
    g_line_log = ::open(agent_path(path).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (const char* path = env("FAKE_ENV_LOG")) {
    std::string lines;
    for (const char* name : {"TRELLAN_AGENT_NAME", "TRELLAN_AGENT_TOKEN"}) {
      const char* v = std::getenv(name);
      lines += std::string(name) + "=" + (v ? v : "") + "\n";
    }
    int fd = ::open(agent_path(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      (void)!::write(fd, lines.data(), lines.size());
      ::close(fd);
    }
  }
  const bool stubborn = env("FAKE_STUBBORN") != nullptr;
  if (stubborn) {
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGTERM, SIG_IGN);
  }
  const bool echo = !env("FAKE_NO_ECHO");
  const std::string banner = env("FAKE_BANNER") ? unescape(env("FAKE_BANNER")) : "Fake echo agent\r\n";
  const std::string prompt = env("FAKE_PROMPT") ? unescape(env("FAKE_PROMPT")) : "> ";
  out(banner);
  if (const char* code = env("FAKE_EXIT")) std::_Exit(std::atoi(code));
  if (const char* sig = env("FAKE_SIGNAL")) end_by_signal(std::atoi(sig));
  if (const char* n = env("FAKE_FLOOD")) flood(std::atol(n));
  out(prompt);

  int again_ms = env("FAKE_BANNER_AGAIN_MS") ? std::atoi(env("FAKE_BANNER_AGAIN_MS")) : -1;
  std::string line;
  char buf[8192];
  for (;;) {
    pollfd p{0, POLLIN, 0};
    int r = ::poll(&p, 1, again_ms >= 0 ? again_ms : -1);
    if (r == 0 && again_ms >= 0) {
      again_ms = -1;
      out(banner);
      continue;
    }
    if (r < 0) continue;
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) {
      if (!stubborn) return 0;
      for (;;) ::pause();
    }
    std::string_view in(buf, static_cast<size_t>(n));
    if (g_log >= 0) (void)!::write(g_log, in.data(), in.size());
    for (char c : in) {
      if (g_line_log >= 0) {
        if (c == '\r')
          log_line();
        else
          g_typed.push_back(c);
      }
      if (c == '\r') {
        out("\r\n");
        g_history += onlcr(line) + "\r\n";
        run_line(line);
        line.clear();
        out(prompt);
      } else if (c == '\x0c') {
        out("\x1b[2J\x1b[H" + g_history + prompt + onlcr(line));
      } else {
        line.push_back(c);
        if (echo) out(onlcr(std::string_view(&c, 1)));
      }
    }
  }
}
