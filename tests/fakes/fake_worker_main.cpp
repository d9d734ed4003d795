// A stand-in for a worker process of the broker: records how it was started
// and what reached its standard input, prints given output, and ends as told.
//
//   FAKE_WORKER_LOG=PATH        appends {"argv":[...],"cwd":"...","env":{...},"pid":N,"child_pid":N}
//   FAKE_WORKER_STDIN_LOG=PATH  appends every byte read from standard input
//   FAKE_WORKER_STDOUT / _STDERR  written to that stream at start (as given)
//   FAKE_WORKER_LINES=N         writes N short JSON lines to standard output
//   FAKE_WORKER_BIG_LINE=N      first writes a line of N bytes to standard output
//   FAKE_WORKER_NO_READ=1       reads nothing until SIGUSR1, then reads as usual
//   FAKE_WORKER_CLOSE_STDIN=1   reads its first line, closes standard input,
//                               prints {"type":"stdin_closed"} and waits
//   FAKE_WORKER_IGNORE_SHUTDOWN=1  stays after shutdown_worker and end of input
//   FAKE_WORKER_IGNORE_TERM=1   ignores SIGTERM
//   FAKE_WORKER_CHILD=1         starts a child of its own in its process group
//   FAKE_WORKER_EXIT=N / FAKE_WORKER_SIGNAL=N  end so right after the output
// Otherwise it reads frames until shutdown_worker or the end of input, then exits 0.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fakes/json_text.hpp"

extern char** environ;

namespace {

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

using atb_test::json_text;

void append(const char* path, std::string_view bytes) {
  FILE* f = std::fopen(path, "ab");
  if (!f) return;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

void write_fd(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

[[noreturn]] void wait_forever() {
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (env("FAKE_WORKER_IGNORE_TERM")) signal(SIGTERM, SIG_IGN);
  pid_t grandchild = 0;
  if (env("FAKE_WORKER_CHILD")) {
    grandchild = fork();
    if (grandchild == 0) {
      for (int fd = 0; fd < 3; ++fd) close(fd);
      wait_forever();
    }
  }
  if (const char* log = env("FAKE_WORKER_LOG")) {
    std::string line = "{\"argv\":[";
    for (int i = 0; i < argc; ++i) line += (i ? "," : "") + json_text(argv[i]);
    char cwd[4096] = {0};
    if (!getcwd(cwd, sizeof cwd)) cwd[0] = 0;
    line += "],\"cwd\":" + json_text(cwd) + ",\"env\":{";
    bool first = true;
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      auto eq = entry.find('=');
      if (eq == std::string_view::npos) continue;
      line += (first ? "" : ",") + json_text(entry.substr(0, eq)) + ":" + json_text(entry.substr(eq + 1));
      first = false;
    }
    line += "},\"pid\":" + std::to_string(getpid()) + ",\"child_pid\":" + std::to_string(grandchild) + "}\n";
    append(log, line);
  }
  if (const char* n = env("FAKE_WORKER_BIG_LINE")) {
    std::string big(static_cast<size_t>(std::atol(n)), 'x');
    big += '\n';
    write_fd(1, big);
  }
  if (const char* n = env("FAKE_WORKER_LINES")) {
    std::string block;
    const long count = std::atol(n);
    for (long i = 0; i < count; ++i) {
      block += "{\"type\":\"worker_stream\",\"payload\":{\"chunk\":\"line " + std::to_string(i) + "\"}}\n";
      if (block.size() > 60000) {
        write_fd(1, block);
        block.clear();
      }
    }
    write_fd(1, block);
  }
  if (const char* text = env("FAKE_WORKER_STDOUT")) write_fd(1, text);
  if (const char* text = env("FAKE_WORKER_STDERR")) write_fd(2, text);
  if (const char* code = env("FAKE_WORKER_EXIT")) return std::atoi(code);
  if (const char* sig = env("FAKE_WORKER_SIGNAL")) {
    signal(std::atoi(sig), SIG_DFL);
    raise(std::atoi(sig));
  }
  const char* stdin_log = env("FAKE_WORKER_STDIN_LOG");
  if (env("FAKE_WORKER_CLOSE_STDIN")) {
    std::string first;
    char c;
    while (::read(0, &c, 1) == 1) {
      first += c;
      if (c == '\n') break;
    }
    if (stdin_log) append(stdin_log, first);
    close(0);
    write_fd(1, "{\"type\":\"stdin_closed\"}\n");
    wait_forever();
  }
  if (env("FAKE_WORKER_NO_READ")) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    int sig = 0;
    sigwait(&set, &sig);
  }

  const bool ignore_shutdown = env("FAKE_WORKER_IGNORE_SHUTDOWN") != nullptr;
  std::string seen;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) break;
    if (stdin_log) append(stdin_log, std::string_view(buf, static_cast<size_t>(n)));
    seen.append(buf, static_cast<size_t>(n));
    if (!ignore_shutdown && seen.find("\"shutdown_worker\"") != std::string::npos) return 0;
    if (seen.size() > (1u << 20)) seen.erase(0, seen.size() - 64);
  }
  if (ignore_shutdown) wait_forever();
  return 0;
}
