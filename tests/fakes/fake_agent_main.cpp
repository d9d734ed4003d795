// A stand-in for an agent command-line program running in a terminal: banner
// and prompt, raw-mode echo of typed input, Enter handling, optional start-up
// prompts, context-left notice, terminal queries, silence, flooding, exit.
//
// Behaviour comes from environment variables:
//   FAKE_AGENT_FAMILY        claude|codex|gemini|opencode|cursor|droid|generic
//                            (default: guessed from the program name)
//   FAKE_AGENT_BANNER        banner text (default per family)
//   FAKE_AGENT_PROMPT        prompt text (default per family)
//   FAKE_AGENT_STARTUP_PROMPT  claude-trust|bypass|bypass-menu|codex-upgrade|
//                            gemini-trust|gemini-action|gemini-untrusted|opencode-execute:
//                            shown first; any input answers it
//   FAKE_AGENT_DIALOG        trust-menu|api-key: a menu drawn full-screen before the
//                            banner, its mark moved by Up and Down, chosen by Enter.
//                            trust-menu: "No, exit" marked first and marked again
//                            (earlier keys dropped) as it is drawn a second time
//                            200 ms later; choosing it exits 1. api-key: only a
//                            person answers it; any other key is shown as
//                            "dialog got: ..." and the choice as "key choice: ...".
//   FAKE_AGENT_DIALOG_DROP_ENTERS=N  the dialog's first N Enter presses are lost: the
//                            menu is drawn again with its first option marked
//   FAKE_AGENT_MCP_BOOT=1    print "Booting MCP server: agent-trellan" before the prompt
//   FAKE_AGENT_CONTEXT_LEFT=N  print "Context N% left" after the banner
//   FAKE_AGENT_QUERIES=1     ask the terminal for device attributes and the
//                            cursor position at start and print the replies
//   FAKE_AGENT_SILENT=1      print nothing at all; still reads input
//   FAKE_AGENT_FLOOD=N       write N bytes of text at start without reading input
//   FAKE_AGENT_SPLASH_MS=N   draw a splash (over 500 bytes, no prompt sign) for N ms
//                            before the banner; keys typed during it are lost
//   FAKE_AGENT_NO_ECHO=1     do not echo typed input
//   FAKE_AGENT_IGNORE_ENTER=N  ignore the first N Enter presses
//   FAKE_AGENT_EXIT=N        exit with code N after the banner
//   FAKE_AGENT_SIGNAL=N      end by signal N after the banner
//   FAKE_AGENT_REPLY=TEXT    print TEXT as a line after the first accepted Enter
//   FAKE_AGENT_BOX=1         an input box as full-screen programs draw it: bracketed
//                            paste switched on, the box redrawn on every key with
//                            cursor moves between words, wrapped at the width with
//                            an indent, an empty box shows a placeholder right of
//                            the cursor; a submitted input goes up into the history
//   FAKE_AGENT_PASTE_BURST_MS=N  (box) a carriage return typed within N ms of the
//                            previous key, outside a paste, is a line break
//   FAKE_AGENT_BOX_ECHO_LIMIT=N  (box) after N submitted inputs, typed text is no
//                            longer shown, neither in the box nor in the history
//   FAKE_AGENT_PROMPT_LOG=PATH  (box) every submitted input appends one JSON string line
//   FAKE_AGENT_CALL_LOG=PATH  every start appends {"argv":[...],"cwd":"...","pid":N} as one line
//   FAKE_AGENT_PIDFILE=PATH  every start appends its pid as one line
//   FAKE_FD_LOG=PATH         every start appends its descriptors and its parent's (descriptor_report.hpp)
//   FAKE_AGENT_ENV_LOG=PATH  every start appends {"argv":[...],"env":{TRELLAN_* and the
//                            two agent switches}} as one line
// Played as Claude Code, a command line the real program refuses (claude_rules.hpp)
// ends it with code 1 and the program's words, before the banner.
// An argument FAKE_AGENT_X=value sets that variable before anything else, so
// one agent among several sharing an environment can behave on its own.
// Subcommands (given as the first arguments, no terminal needed):
//   mcp remove NAME        exit FAKE_AGENT_MCP_REMOVE_EXIT (default 0)
//   mcp add ...            exit FAKE_AGENT_MCP_ADD_EXIT (default 0)
//                          FAKE_AGENT_MCP_HANG=remove|add makes that one never end
//   debug models           print FAKE_AGENT_MODELS after FAKE_AGENT_MODELS_DELAY_MS,
//                          exit FAKE_AGENT_MODELS_EXIT (default 0)
//   app-server ...         exit 1
// Lines typed at the prompt (ended by a carriage return):
//   exit N | signal N | size | flood N | spawn-sleeper | env NAME | pwd | args
//   anything else is answered with "got: <line>".

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/claude_rules.hpp"
#include "fakes/descriptor_report.hpp"
#include "fakes/json_text.hpp"

namespace {

volatile sig_atomic_t g_winch = 0;
termios g_saved{};
bool g_raw = false;
std::vector<std::string> g_args;

void on_winch(int) {
  g_winch = 1;
}

void restore_terminal() {
  if (g_raw) tcsetattr(0, TCSANOW, &g_saved);
}

void out(std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(1, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::_Exit(3);
    }
    done += static_cast<size_t>(n);
  }
}

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : fallback;
}

long env_num(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

std::string escaped(std::string_view bytes) {
  std::string s;
  for (unsigned char c : bytes) {
    if (c == 0x1b) {
      s += "\\e";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      s += buf;
    } else {
      s.push_back(static_cast<char>(c));
    }
  }
  return s;
}

void set_raw() {
  if (tcgetattr(0, &g_saved) != 0) return;
  termios raw = g_saved;
  cfmakeraw(&raw);
  if (tcsetattr(0, TCSANOW, &raw) == 0) {
    g_raw = true;
    std::atexit(restore_terminal);
  }
}

// Reads what is available within `timeout_ms`; empty on timeout.
std::string read_some(int timeout_ms) {
  pollfd p{0, POLLIN, 0};
  int r = ::poll(&p, 1, timeout_ms);
  if (r <= 0) return {};
  char buf[4096];
  ssize_t n = ::read(0, buf, sizeof buf);
  if (n <= 0) std::_Exit(0);  // terminal gone
  return std::string(buf, static_cast<size_t>(n));
}

// Reads until `terminator` arrives or 5 s pass.
std::string read_reply(char terminator) {
  std::string reply;
  for (int i = 0; i < 50 && reply.find(terminator) == std::string::npos; ++i) reply += read_some(100);
  return reply;
}

std::string family_from_name(const char* argv0) {
  std::string name(argv0 ? argv0 : "");
  auto slash = name.find_last_of('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  for (const char* f : {"claude", "codex", "gemini", "opencode", "droid"}) {
    if (name.find(f) != std::string::npos) return f;
  }
  if (name == "agent" || name == "cursor-agent") return "cursor";
  return "generic";
}

std::string default_banner(const std::string& family) {
  if (family == "claude") return "Welcome back! Fake Claude Code\r\n\r\n";
  if (family == "gemini") return "Fake Gemini CLI\r\nType your message or @path/to/file\r\n";
  if (family == "codex") return "Fake Codex\r\n";
  return "Fake agent (" + family + ")\r\n";
}

std::string default_prompt(const std::string& family) {
  if (family == "claude") return "\xE2\x9D\xAF ";  // ❯
  // A dimmed placeholder after the prompt, the cursor moved back onto it.
  if (family == "codex") return "codex> \x1b[2mAsk Codex anything\x1b[0m\r\x1b[7C";
  // Their input rows as they draw them: opencode's box of heavy bars with its
  // foot below, droid's rounded box; the cursor put back on the input row.
  if (family == "opencode")
    return "\x1b[K\xE2\x94\x83  \r\n\x1b[K\xE2\x95\xB9\xE2\x96\x80\xE2\x96\x80\xE2\x96\x80\x1b[1A\r\x1b[3C";
  if (family == "droid")
    return "\x1b[K\xE2\x95\xAD\xE2\x94\x80\xE2\x94\x80\r\n\x1b[K\xE2\x94\x82 > \r\n\x1b[K"
           "\xE2\x95\xB0\xE2\x94\x80\xE2\x94\x80\x1b[1A\r\x1b[4C";
  return "> ";
}

std::string startup_prompt_text(const std::string& kind) {
  if (kind == "claude-trust") {
    return "Do you trust the files in this folder?\r\n\xE2\x9D\xAF 1. Yes, proceed\r\n  2. No, exit\r\n";
  }
  if (kind == "bypass") {
    return "WARNING: running with --dangerously-skip-permissions. Proceed? (y/n) ";
  }
  if (kind == "bypass-menu") {
    return "WARNING: Claude Code running in Bypass Permissions mode\r\n\xE2\x9D\xAF 1. No, exit\r\n  2. Yes, "
           "I accept\r\n"
           "Enter to confirm \xC2\xB7 Esc to exit\r\n";
  }
  if (kind == "codex-upgrade") {
    return "Codex just got an upgrade. Try the new model?\r\n1. Try new model\r\n2. Use existing model\r\n";
  }
  if (kind == "gemini-trust")
    return "Modify Trust Level\r\n1. Trust this folder\r\n2. Trust parent folder\r\n";
  if (kind == "gemini-action")
    return "Action Required\r\n1. Allow once\r\n2. Allow for this session\r\n3. No\r\n";
  if (kind == "gemini-untrusted")
    return "This folder is untrusted. Use /permissions to change the trust level.\r\n";
  if (kind == "opencode-execute") {
    return "EXECUTE rm -rf build\r\nimpact: deletes the build folder\r\nYes, allow    Yes, and always allow  "
           "  No\r\n";
  }
  return {};
}

struct MenuDialog {
  std::string head;
  std::vector<std::string> options;
  std::string foot;
};

MenuDialog menu_dialog(const std::string& kind) {
  if (kind == "trust-menu") {
    return {"Accessing workspace:\r\n\r\nQuick safety check: Is this a project you created or one you "
            "trust?\r\n",
            {"No, exit", "Yes, I trust this folder"},
            "enter to confirm \xC2\xB7 esc to cancel\r\n"};
  }
  return {"Detected a custom API key in your environment\r\n\r\nDo you want to use this API key?\r\n",
          {"Yes", "No (recommended)"},
          "enter to confirm \xC2\xB7 esc to cancel\r\n"};
}

void draw_menu(const MenuDialog& d, size_t marked) {
  std::string screen = "\x1b[2J\x1b[H" + d.head + "\r\n";
  for (size_t i = 0; i < d.options.size(); ++i)
    screen += std::string(i == marked ? " \xE2\x9D\xAF " : "   ") + d.options[i] + "\r\n";
  screen += "\r\n" + d.foot;
  out(screen);
}

// Shows the menu until an option is chosen; returns its index.
size_t run_menu_dialog(const std::string& kind) {
  MenuDialog d = menu_dialog(kind);
  size_t marked = kind == "trust-menu" ? 0 : 1;
  long drop_enters = env_num("FAKE_AGENT_DIALOG_DROP_ENTERS", 0);
  draw_menu(d, marked);
  if (kind == "trust-menu") {
    // Drawn again once the terminal's answers are in: the choice starts over.
    usleep(200 * 1000);
    tcflush(0, TCIFLUSH);
    draw_menu(d, marked);
  }
  for (;;) {
    std::string input = read_some(1000);
    for (size_t i = 0; i < input.size(); ++i) {
      std::string_view rest = std::string_view(input).substr(i);
      if (rest.substr(0, 3) == "\x1b[A" || rest.substr(0, 3) == "\x1b[B") {
        marked = rest[2] == 'A' ? 0 : d.options.size() - 1;
        draw_menu(d, marked);
        i += 2;
      } else if (input[i] == '\r') {
        if (drop_enters > 0) {
          --drop_enters;
          marked = 0;
          draw_menu(d, marked);
          continue;
        }
        return marked;
      } else if (kind != "trust-menu") {
        out("dialog got: " + escaped(rest.substr(0, 1)) + "\r\n");
      }
    }
  }
}

void flood(long bytes) {
  std::string line;
  long written = 0;
  long n = 0;
  std::string block;
  while (written < bytes) {
    char buf[128];
    int len = std::snprintf(buf, sizeof buf,
                            "flood line %08ld the quick brown fox jumps over the lazy dog\r\n", n++);
    long take = std::min<long>(len, bytes - written);
    block.append(buf, static_cast<size_t>(take));
    written += take;
    if (block.size() >= 16384) {
      out(block);
      block.clear();
    }
  }
  out(block);
  out("flood done\r\n");
}

void report_size() {
  winsize ws{};
  ioctl(0, TIOCGWINSZ, &ws);
  out("size " + std::to_string(ws.ws_row) + "x" + std::to_string(ws.ws_col) + "\r\n");
}

// Handles one submitted line.
void run_command(const std::string& line) {
  auto arg = [&](size_t skip) { return line.size() > skip ? line.substr(skip) : std::string(); };
  if (line.rfind("exit", 0) == 0) {
    restore_terminal();
    std::_Exit(static_cast<int>(std::strtol(arg(5).c_str(), nullptr, 10)));
  }
  if (line.rfind("signal ", 0) == 0) {
    restore_terminal();
    int sig = static_cast<int>(std::strtol(arg(7).c_str(), nullptr, 10));
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    std::_Exit(99);
  }
  if (line == "size") return report_size();
  if (line.rfind("flood ", 0) == 0) return flood(std::strtol(arg(6).c_str(), nullptr, 10));
  if (line == "spawn-sleeper") {
    pid_t pid = ::fork();
    if (pid == 0) {
      for (int fd = 0; fd < 3; ++fd) ::close(fd);
      ::sleep(300);
      std::_Exit(0);
    }
    out("sleeper " + std::to_string(pid) + "\r\n");
    return;
  }
  if (line.rfind("env ", 0) == 0) {
    const char* v = std::getenv(arg(4).c_str());
    out("env " + arg(4) + "=" + (v ? std::string(v) : std::string("<unset>")) + "\r\n");
    return;
  }
  if (line == "pwd") {
    char buf[4096];
    out(std::string("pwd ") + (::getcwd(buf, sizeof buf) ? buf : "?") + "\r\n");
    return;
  }
  if (line == "args") {
    std::string all = "args";
    for (const auto& a : g_args) all += " [" + a + "]";
    out(all + "\r\n");
    return;
  }
  out("got: " + escaped(line) + "\r\n");
}

}  // namespace

using atb_test::json_text;

void append_call_log(int argc, char** argv) {
  const char* path = std::getenv("FAKE_AGENT_CALL_LOG");
  if (!path || !*path) return;
  std::string line = "{\"argv\":[";
  for (int i = 0; i < argc; ++i) {
    if (i) line += ",";
    line += json_text(argv[i]);
  }
  char cwd[4096] = {0};
  if (!getcwd(cwd, sizeof cwd)) cwd[0] = 0;
  line += "],\"cwd\":" + json_text(cwd) + ",\"pid\":" + std::to_string(getpid()) + "}\n";
  FILE* f = std::fopen(path, "a");
  if (!f) return;
  std::fputs(line.c_str(), f);
  std::fclose(f);
}

// Arguments of the form FAKE_AGENT_X=value override the environment.
void apply_argument_overrides(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    auto eq = a.find('=');
    if (a.rfind("FAKE_AGENT_", 0) != 0 || eq == std::string::npos) continue;
    ::setenv(a.substr(0, eq).c_str(), a.substr(eq + 1).c_str(), 1);
  }
}

void append_line(const char* path, const std::string& line) {
  FILE* f = std::fopen(path, "a");
  if (!f) return;
  std::fputs(line.c_str(), f);
  std::fclose(f);
}

void append_pid_and_env(int argc, char** argv) {
  if (const char* path = std::getenv("FAKE_AGENT_PIDFILE"); path && *path)
    append_line(path, std::to_string(getpid()) + "\n");
  const char* path = std::getenv("FAKE_AGENT_ENV_LOG");
  if (!path || !*path) return;
  std::string line = "{\"argv\":[";
  for (int i = 0; i < argc; ++i) {
    if (i) line += ",";
    line += json_text(argv[i]);
  }
  line += "],\"env\":{";
  bool first = true;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    auto name = entry.substr(0, eq);
    if (!name.starts_with("TRELLAN_") && name != "CLAUDE_CODE_ENABLE_PROMPT_SUGGESTION" &&
        name != "DISABLE_AUTOUPDATER")
      continue;
    if (!first) line += ",";
    first = false;
    line += json_text(name) + ":" + json_text(entry.substr(eq + 1));
  }
  line += "}}\n";
  append_line(path, line);
}

[[noreturn]] void hang() {
  for (;;) pause();
}

// The subcommands an agent program has besides its terminal session.
int run_subcommand(const std::vector<std::string>& args) {
  if (args.size() >= 2 && args[0] == "mcp" && (args[1] == "remove" || args[1] == "add")) {
    if (env_or("FAKE_AGENT_MCP_HANG", "") == args[1]) hang();
    return static_cast<int>(
        env_num(args[1] == "add" ? "FAKE_AGENT_MCP_ADD_EXIT" : "FAKE_AGENT_MCP_REMOVE_EXIT", 0));
  }
  if (args.size() >= 2 && args[0] == "debug" && args[1] == "models") {
    long delay = env_num("FAKE_AGENT_MODELS_DELAY_MS", 0);
    if (delay > 0) usleep(static_cast<useconds_t>(delay) * 1000);
    out(env_or("FAKE_AGENT_MODELS", ""));
    return static_cast<int>(env_num("FAKE_AGENT_MODELS_EXIT", 0));
  }
  return 1;  // app-server
}


// ---- The input box ----

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Box {
  std::vector<std::string> history;
  std::string input;
  int width = 40;
  long submitted = 0;
  long echo_limit = -1;
};

// Words placed with cursor moves, rows wrapped at the width, continuation rows indented.
void draw_box(const Box& box) {
  std::string o = "\x1b[H\x1b[2J";
  for (const auto& h : box.history) o += h + "\r\n";
  for (int i = 0; i < box.width; ++i) o += "\xE2\x94\x80";
  o += "\r\n";
  if (box.input.empty() || (box.echo_limit >= 0 && box.submitted >= box.echo_limit)) {
    o += "\xE2\x80\xBA \x1b[2mAsk the fake anything\x1b[0m\x1b[3G";
    out(o);
    return;
  }
  o += "\xE2\x80\xBA ";
  int col = 2;
  size_t pos = 0;
  const std::string& in = box.input;
  while (pos <= in.size()) {
    size_t end = in.find_first_of(" \n", pos);
    if (end == std::string::npos) end = in.size();
    std::string word = in.substr(pos, end - pos);
    if (col > 2 && col + static_cast<int>(word.size()) > box.width) {
      o += "\r\n  ";
      col = 2;
    }
    o += "\x1b[" + std::to_string(col + 1) + "G" + word;
    col += static_cast<int>(word.size());
    if (end >= in.size()) break;
    if (in[end] == '\n') {
      o += "\r\n  ";
      col = 2;
    } else {
      ++col;
    }
    pos = end + 1;
  }
  out(o);
}

void append_prompt_log(const std::string& text) {
  const char* path = std::getenv("FAKE_AGENT_PROMPT_LOG");
  if (!path) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::string line = json_text(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
}

[[noreturn]] void run_box(long ignore_enter) {
  Box box;
  winsize ws{};
  if (ioctl(0, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 4) box.width = std::min<int>(ws.ws_col, 60);
  const long burst_ms = env_num("FAKE_AGENT_PASTE_BURST_MS", 0);
  box.echo_limit = env_num("FAKE_AGENT_BOX_ECHO_LIMIT", -1);
  out("\x1b[?2004h");
  draw_box(box);
  bool pasting = false;
  long long last_key = 0;
  std::string pending;
  for (;;) {
    pending += read_some(100);
    size_t i = 0;
    for (; i < pending.size(); ++i) {
      std::string_view rest = std::string_view(pending).substr(i);
      if (rest[0] == '\x1b') {
        if (rest.size() < 6) break;  // the rest of a paste bracket is on its way
        if (rest.substr(0, 6) == "\x1b[200~") pasting = true, i += 5;
        else if (rest.substr(0, 6) == "\x1b[201~") pasting = false, i += 5;
        continue;
      }
      char c = rest[0];
      if (pasting) {
        box.input.push_back(c == '\r' ? '\n' : c);
      } else if (c == '\r' && burst_ms > 0 && now_ms() - last_key < burst_ms) {
        box.input.push_back('\n');
      } else if (c == '\r' && ignore_enter > 0) {
        --ignore_enter;
      } else if (c == '\r') {
        if (!box.input.empty()) {
          append_prompt_log(box.input);
          const bool shown = box.echo_limit < 0 || box.submitted < box.echo_limit;
          ++box.submitted;
          size_t from = 0;
          std::string lead = "> ";
          for (size_t nl; shown && (nl = box.input.find('\n', from)) != std::string::npos;
               from = nl + 1, lead = "  ")
            box.history.push_back(lead + box.input.substr(from, nl - from));
          if (shown) box.history.push_back(lead + box.input.substr(from));
          box.input.clear();
        }
      } else {
        box.input.push_back(c);
      }
      last_key = now_ms();
    }
    pending.erase(0, i);
    if (i > 0) draw_box(box);
  }
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) g_args.emplace_back(argv[i]);
  apply_argument_overrides(g_args);
  atb_test::report_descriptors();
  append_call_log(argc, argv);
  append_pid_and_env(argc, argv);
  if (!g_args.empty() &&
      (g_args[0] == "mcp" || (g_args[0] == "debug" && g_args.size() >= 2 && g_args[1] == "models") ||
       g_args[0] == "app-server"))
    return run_subcommand(g_args);
  const std::string family = env_or("FAKE_AGENT_FAMILY", family_from_name(argc > 0 ? argv[0] : nullptr));
  if (family == "claude") {
    if (auto why = fake_claude::refusal(g_args)) {
      out(*why);
      return 1;
    }
  }
  const bool silent = env_num("FAKE_AGENT_SILENT", 0) != 0;
  const bool echo = !silent && env_num("FAKE_AGENT_NO_ECHO", 0) == 0;
  long ignore_enter = env_num("FAKE_AGENT_IGNORE_ENTER", 0);
  bool replied = false;

  struct sigaction sa {};
  sa.sa_handler = on_winch;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGWINCH, &sa, nullptr);

  set_raw();

  if (env_num("FAKE_AGENT_QUERIES", 0) != 0) {
    out("\x1b[c");
    std::string da = read_reply('c');
    out("\x1b[6n");
    std::string cpr = read_reply('R');
    out("DA reply: " + escaped(da) + "\r\n");
    out("CPR reply: " + escaped(cpr) + "\r\n");
  }

  if (long n = env_num("FAKE_AGENT_FLOOD", 0); n > 0) flood(n);

  if (long ms = env_num("FAKE_AGENT_SPLASH_MS", 0); ms > 0 && !silent) {
    // A logo well past 500 bytes with no prompt sign in it, redrawn while
    // the program starts; keys typed meanwhile are lost.
    for (long waited = 0; waited < ms; waited += 200) {
      std::string logo = "\x1b[2J\x1b[H";
      for (int row = 0; row < 8; ++row) logo += "   ####  ####  ####  #  #   ####  ####  ####  ####  #####\r\n";
      logo += "   starting...\r\n";
      out(logo);
      usleep(200 * 1000);
    }
    tcflush(0, TCIFLUSH);
    out("\x1b[2J\x1b[H");
  }

  const std::string startup = env_or("FAKE_AGENT_STARTUP_PROMPT", "");
  if (!startup.empty() && !silent) {
    out(startup_prompt_text(startup));
    std::string answer;
    while (answer.empty()) answer = read_some(1000);
    out("\r\nanswered: " + escaped(answer) + "\r\n");
  }

  if (const std::string dialog = env_or("FAKE_AGENT_DIALOG", ""); !dialog.empty() && !silent) {
    size_t chosen = run_menu_dialog(dialog);
    if (dialog == "trust-menu" && chosen == 0) {
      restore_terminal();
      std::_Exit(1);
    }
    out("\x1b[2J\x1b[H");
    if (dialog == "api-key") out(std::string("key choice: ") + (chosen == 0 ? "yes" : "no") + "\r\n");
  }

  const std::string prompt = env_or("FAKE_AGENT_PROMPT", default_prompt(family));
  if (!silent) {
    out(env_or("FAKE_AGENT_BANNER", default_banner(family)));
    if (long pct = env_num("FAKE_AGENT_CONTEXT_LEFT", -1); pct >= 0) {
      out("Context " + std::to_string(pct) + "% left\r\n");
    }
    if (env_num("FAKE_AGENT_MCP_BOOT", 0) != 0) out("Booting MCP server: agent-trellan\r\n");
  }
  if (const char* code = std::getenv("FAKE_AGENT_EXIT")) {
    restore_terminal();
    std::_Exit(static_cast<int>(std::strtol(code, nullptr, 10)));
  }
  if (const char* sig = std::getenv("FAKE_AGENT_SIGNAL")) {
    restore_terminal();
    int s = static_cast<int>(std::strtol(sig, nullptr, 10));
    ::signal(s, SIG_DFL);
    ::raise(s);
    std::_Exit(99);
  }
  if (env_num("FAKE_AGENT_BOX", 0) != 0) run_box(ignore_enter);
  if (!silent) out(prompt);

  std::string line;
  for (;;) {
    if (g_winch) {
      g_winch = 0;
      winsize ws{};
      ioctl(0, TIOCGWINSZ, &ws);
      if (!silent)
        out("\r\nwinch " + std::to_string(ws.ws_row) + "x" + std::to_string(ws.ws_col) + "\r\n" + prompt +
            line);
    }
    std::string input = read_some(100);
    for (char c : input) {
      if (c == '\r') {
        if (ignore_enter > 0) {
          --ignore_enter;
          continue;
        }
        if (!silent) out("\r\n");
        if (const char* reply = std::getenv("FAKE_AGENT_REPLY"); reply && !replied) {
          replied = true;
          out(std::string(reply) + "\r\n");
        }
        std::string submitted;
        submitted.swap(line);
        if (!silent) {
          run_command(submitted);
          out(prompt);
        } else if (submitted.rfind("exit", 0) == 0 || submitted.rfind("signal ", 0) == 0) {
          run_command(submitted);
        }
      } else if (c == 0x7f || c == '\b') {
        if (!line.empty()) {
          line.pop_back();
          if (echo) out("\b \b");
        }
      } else if (c == '\n') {
        line.push_back('\n');
        if (echo) out("\r\n");
      } else {
        line.push_back(c);
        if (echo) out(std::string_view(&c, 1));
      }
    }
  }
}
