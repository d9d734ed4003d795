// An agent program stand-in for the headless worker's tests, linked into a
// folder as "claude" and "opencode". It prints what it is told, records how
// it was started and ends as it is told.
//
// Environment (escapes \n \r \t \\ and \xNN are decoded in the texts):
//   FAKE_HEADLESS_LOG          file that gets one JSON line: {"program", "args", "opencode_permission"}
//   FAKE_HEADLESS_RUNS_LOG     file that gets one more JSON line per run, at its end: the message
//   FAKE_HEADLESS_BUSY_MS=N    take N milliseconds before ending
//   FAKE_HEADLESS_PID_FILE     file that gets this process's id
//   FAKE_HEADLESS_STDOUT       bytes written to standard output
//   FAKE_HEADLESS_STDERR       bytes written to standard error (after the stdout bytes)
//   FAKE_HEADLESS_LINES=N      then N numbered lines on standard output ...
//   FAKE_HEADLESS_LINES_STREAM=stderr  ... or on standard error
//   FAKE_HEADLESS_LINE_BYTES   ... each this long with its line feed (default 16)
//   FAKE_HEADLESS_MARK=N:PATH  create PATH once N of those lines are written
//   FAKE_HEADLESS_IGNORE_TERM=1  ignore SIGTERM (the grandchild too)
//   FAKE_HEADLESS_GRANDCHILD=PATH  start a grandchild that keeps standard output
//                              open until PATH exists, then prints "grandchild done"
//   FAKE_HEADLESS_GRANDCHILD_PID_FILE  file that gets the grandchild's id
//   FAKE_HEADLESS_HOLD=PATH    wait until PATH exists before ending
//   FAKE_HEADLESS_SIGNAL=N     end by signal N
//   FAKE_HEADLESS_EXIT=N       exit code (default 0)
//   FAKE_FD_LOG=PATH           file that gets its descriptors and its parent's (descriptor_report.hpp)
// Linked as "claude", a command line the real program refuses (claude_rules.hpp)
// ends it with code 1 and the program's words on standard error, before it runs.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include <vector>

#include "fakes/claude_rules.hpp"
#include "fakes/descriptor_report.hpp"

namespace {

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

std::string unescape(std::string_view s) {
  std::string r;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      r.push_back(s[i]);
      continue;
    }
    char c = s[++i];
    if (c == 'x' && i + 2 < s.size()) {
      r.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      r.push_back(c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c);
    }
  }
  return r;
}

void write_fd(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::_Exit(3);
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void write_file(const char* path, const std::string& text) {
  std::string tmp = std::string(path) + ".tmp";
  if (FILE* f = std::fopen(tmp.c_str(), "wb")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    std::rename(tmp.c_str(), path);
  }
}

bool exists(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0;
}

void wait_for_file(const char* path) {
  while (!exists(path)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

int main(int argc, char** argv) {
  atb_test::report_descriptors();
  if (const char* log = env("FAKE_HEADLESS_LOG")) {
    nlohmann::json args = nlohmann::json::array();
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    const char* permission = std::getenv("OPENCODE_PERMISSION");
    nlohmann::json entry = {
        {"program", argv[0]},
        {"args", args},
        {"opencode_permission", permission ? nlohmann::json(permission) : nlohmann::json()}};
    write_file(log, entry.dump() + "\n");
  }
  // Played as Claude Code, it turns down the command lines the real one does.
  if (std::string_view(argv[0]).ends_with("/claude") || std::string_view(argv[0]) == "claude") {
    if (auto why = fake_claude::refusal(std::vector<std::string>(argv + 1, argv + argc))) {
      write_fd(2, *why);
      return 1;
    }
  }
  if (env("FAKE_HEADLESS_IGNORE_TERM")) ::signal(SIGTERM, SIG_IGN);
  if (const char* until = env("FAKE_HEADLESS_GRANDCHILD")) {
    pid_t pid = ::fork();
    if (pid == 0) {
      wait_for_file(until);
      write_fd(1, "grandchild done\n");
      std::_Exit(0);
    }
    if (const char* pid_file = env("FAKE_HEADLESS_GRANDCHILD_PID_FILE"))
      write_file(pid_file, std::to_string(pid));
  }
  if (const char* pid_file = env("FAKE_HEADLESS_PID_FILE")) write_file(pid_file, std::to_string(::getpid()));
  if (const char* text = env("FAKE_HEADLESS_STDOUT")) write_fd(1, unescape(text));
  if (const char* text = env("FAKE_HEADLESS_STDERR")) write_fd(2, unescape(text));
  if (const char* lines = env("FAKE_HEADLESS_LINES")) {
    long count = std::atol(lines);
    size_t width =
        env("FAKE_HEADLESS_LINE_BYTES") ? std::strtoul(env("FAKE_HEADLESS_LINE_BYTES"), nullptr, 10) : 16;
    long mark_at = -1;
    std::string mark_path;
    if (const char* mark = env("FAKE_HEADLESS_MARK")) {
      std::string m(mark);
      mark_at = std::atol(m.substr(0, m.find(':')).c_str());
      mark_path = m.substr(m.find(':') + 1);
    }
    const int fd =
        std::string_view(std::getenv("FAKE_HEADLESS_LINES_STREAM") ? std::getenv("FAKE_HEADLESS_LINES_STREAM")
                                                                   : "") == "stderr"
            ? 2
            : 1;
    std::string batch;
    for (long i = 0; i < count; ++i) {
      std::string line = "line " + std::to_string(i) + " ";
      if (line.size() + 1 < width) line.append(width - 1 - line.size(), 'x');
      line.push_back('\n');
      batch += line;
      // Marked runs write line by line, so the mark tells how far the reader got.
      if (mark_at >= 0 || batch.size() >= 65536) {
        write_fd(fd, batch);
        batch.clear();
      }
      if (i + 1 == mark_at) write_file(mark_path.c_str(), "");
    }
    write_fd(fd, batch);
  }
  if (const char* hold = env("FAKE_HEADLESS_HOLD")) wait_for_file(hold);
  if (const char* sig = env("FAKE_HEADLESS_SIGNAL")) {
    int s = std::atoi(sig);
    ::signal(s, SIG_DFL);
    ::raise(s);
  }
  if (const char* busy = env("FAKE_HEADLESS_BUSY_MS"))
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(busy)));
  if (const char* runs = env("FAKE_HEADLESS_RUNS_LOG")) {
    if (FILE* f = std::fopen(runs, "ab")) {
      std::string line = nlohmann::json(argc > 1 ? argv[argc - 1] : "").dump() + "\n";
      std::fwrite(line.data(), 1, line.size(), f);
      std::fclose(f);
    }
  }
  return env("FAKE_HEADLESS_EXIT") ? std::atoi(env("FAKE_HEADLESS_EXIT")) : 0;
}
