#pragma once
// A program a whole-process bench starts: its standard output piped to the
// bench (read line by line), its standard input piped too or on the null
// device, its errors on the null device, and extra environment on top of
// the bench's own. Ended with SIGTERM (then SIGKILL) when it goes.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace atb_bench {

using EnvList = std::vector<std::pair<std::string, std::string>>;

// The bench's environment with `extra` set over it.
inline std::vector<std::string> environment_with(const EnvList& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    bool replaced = false;
    for (const auto& [k, v] : extra) replaced |= kv.rfind(k + "=", 0) == 0;
    if (!replaced) out.push_back(kv);
  }
  for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
  return out;
}

enum class Input { Pipe, Null };

class BenchChild {
 public:
  BenchChild(std::vector<std::string> argv_s, const EnvList& env, const std::string& cwd = "",
             Input input = Input::Pipe) {
    int a[2] = {-1, -1}, b[2];
    if ((input == Input::Pipe && ::pipe2(a, O_CLOEXEC) != 0) || ::pipe2(b, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (input == Input::Pipe)
      posix_spawn_file_actions_adddup2(&fa, a[0], 0);
    else
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, b[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::vector<char*> argv;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    auto env_s = environment_with(env);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid, argv_s[0].c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    if (input == Input::Pipe) ::close(a[0]);
    ::close(b[1]);
    in = a[1];
    out = b[0];
  }
  ~BenchChild() {
    if (in >= 0) ::close(in);
    if (pid < 0) {
      ::close(out);
      return;
    }
    ::kill(pid, SIGTERM);
    int st;
    bool reaped = false;
    for (int i = 0; i < 500 && !reaped; ++i) {
      reaped = ::waitpid(pid, &st, WNOHANG) == pid;
      if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!reaped) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
    }
    ::close(out);
  }
  BenchChild(const BenchChild&) = delete;
  BenchChild& operator=(const BenchChild&) = delete;

  // Waits for it to end by itself; its wait status.
  int wait_exit() {
    int st = 0;
    ::waitpid(pid, &st, 0);
    pid = -1;
    return st;
  }
  // Writes one line (a newline added) to its input.
  void send(const std::string& line) const {
    std::string l = line + "\n";
    for (size_t d = 0; d < l.size();) {
      ssize_t n = ::write(in, l.data() + d, l.size() - d);
      if (n <= 0) return;
      d += static_cast<size_t>(n);
    }
  }
  // The next line of its output without its newline; none at the end.
  std::optional<std::string> line() {
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      char chunk[65536];
      ssize_t n = ::read(out, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  pid_t pid = -1;
  int in = -1;
  int out = -1;

 private:
  std::string buf_;
};

}  // namespace atb_bench
