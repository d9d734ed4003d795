/*
 * Starts a program with its three standard streams on pipes and turns its output into lines a test
 * can wait for. The constructor builds the argument and environment lists, spawns the child and
 * starts one reader thread per output stream. Those threads append to line lists under a shared
 * mutex and signal a condition variable, which the wait functions sleep on. The exit status is
 * collected once, by whichever of running() and wait_exit() first sees the child ended; the
 * destructor kills and reaps a child that neither has collected. A small temporary-folder class
 * supplies scratch space.
 */
#pragma once
// Runs `agent-trellan-broker init ...` as a child with piped standard
// streams, in a given folder and environment, and lets a test wait for its
// standard-output and standard-error lines, signal it and wait for its exit.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace atb_test {

using namespace std::chrono_literals;

class BrokerProcess {
 public:
  struct Options {
    std::vector<std::string> args;           // after "init"
    std::map<std::string, std::string> env;  // set or replaced
    std::set<std::string> unset;             // removed from the inherited environment
    std::string cwd;                         // empty: the test's own
    std::string subcommand = "init";
    // A process group of its own, so a test can signal the whole group.
    bool own_group = false;
    // The child's descriptor limit (soft, hard), as `ulimit -n` would set it.
    std::optional<std::pair<rlim_t, rlim_t>> open_files;
  };

  explicit BrokerProcess(Options options, std::string program = ATB_BINARY) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps the pipe ends themselves out of the child; only the dup2 copies on 0, 1
    // and 2 survive exec. Otherwise the child would hold the write end of its own stdin and never
    // see end of file there.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.cwd.c_str());
    std::vector<std::string> argv_s = {program, options.subcommand};
    argv_s.insert(argv_s.end(), options.args.begin(), options.args.end());
    // Pointers are taken only after argv_s is complete, because growing that vector could move the
    // strings they point into.
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    // emplace leaves a value the test has set untouched, so these three are only defaults. They go
    // in before the merge below, so they also replace inherited values.
    options.env.emplace("AGENT_TRELLAN_BROKER_LOG", "stderr");
    options.env.emplace("RUST_LOG", "debug");
    options.env.emplace("AGENT_TRELLAN_TELEMETRY_DISABLED", "1");
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      // An inherited entry such as HOME=/root is dropped when HOME is in env or in unset. A name
      // in both still reaches the child, since env is appended in full afterwards.
      std::string key = kv.substr(0, kv.find('='));
      if (!options.env.count(key) && !options.unset.count(key)) env_s.push_back(kv);
    }
    for (auto& [k, v] : options.env) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (options.own_group) {
      // Group 0 means the child's own pid becomes its group id, so a test can signal the group
      // through -pid().
      posix_spawnattr_setpgroup(&attr, 0);
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    }
    int rc = options.open_files ? spawn_with_limit(options, program, in, out, err, argv, envp)
                                : posix_spawn(&pid_, program.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    // The parent gives up its copies of the child's ends after the spawn; while it held a write
    // end, the matching reader would never reach end of file.
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) throw std::runtime_error("spawn");
    stdin_fd_ = in[1];
    out_reader_ = std::thread([this, fd = out[0]] { read_lines(fd, out_lines_, out_closed_); });
    err_reader_ = std::thread([this, fd = err[0]] { read_lines(fd, err_lines_, err_closed_); });
  }

  ~BrokerProcess() {
    close_stdin();
    // Without a stored status the pid is still ours to kill and reap. Once reaped, the number may
    // belong to another process, so it is left alone. The joins come last because the readers run
    // until their pipes close.
    if (!exit_status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
  }

  BrokerProcess(const BrokerProcess&) = delete;
  BrokerProcess& operator=(const BrokerProcess&) = delete;

  void send_line(const std::string& line) {
    std::string l = line + "\n";
    if (stdin_fd_ >= 0) (void)!::write(stdin_fd_, l.data(), l.size());
  }
  void close_stdin() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    // The -1 makes a second close, or a later send_line, do nothing.
    stdin_fd_ = -1;
  }
  void signal(int signo) { ::kill(pid_, signo); }
  pid_t pid() const { return pid_; }

  std::vector<std::string> stdout_lines() {
    std::lock_guard lock(mu_);
    // Returns a copy made under the lock, as the reader may still be appending.
    return out_lines_;
  }
  std::vector<std::string> stderr_lines() {
    std::lock_guard lock(mu_);
    return err_lines_;
  }
  std::string stderr_text() {
    std::string s;
    for (auto& l : stderr_lines()) s += l + "\n";
    return s;
  }

  // The first stdout line that contains `needle`.
  std::optional<std::string> wait_stdout(const std::string& needle, std::chrono::milliseconds limit = 30s) {
    return wait_line(out_lines_, out_closed_, needle, limit);
  }
  std::optional<std::string> wait_stderr(const std::string& needle, std::chrono::milliseconds limit = 30s) {
    return wait_line(err_lines_, err_closed_, needle, limit);
  }

  // The port of the "API listening on" line.
  std::optional<int> wait_listening(std::chrono::milliseconds limit = 30s) {
    auto line = wait_stdout("API listening on http://", limit);
    if (!line) return std::nullopt;
    return std::stoi(line->substr(line->rfind(':') + 1));
  }

  // False once the process has ended (its status is then kept for wait_exit).
  bool running() {
    if (exit_status_) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return true;
    // Exit code 3 is stored as 3, death by SIGKILL (9) as 137.
    exit_status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }

  // Exit status (code, or 128 + signal); none when still running at the deadline.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!exit_status_) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        exit_status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      // Checked after the poll, so a limit of zero still looks at the child once.
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
    // Joining the readers means that output written before the exit is already in the line lists
    // when this returns.
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
    return exit_status_;
  }

 private:
  // posix_spawn sets no limits: fork, and set the limit before exec (only
  // async-signal-safe calls in the child).
  int spawn_with_limit(const Options& options, const std::string& program, int in[2], int out[2], int err[2],
                       std::vector<char*>& argv, std::vector<char*>& envp) {
    // Prepared before the fork, so the child has nothing to allocate.
    const rlimit limit{options.open_files->first, options.open_files->second};
    const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();
    pid_t pid = ::fork();
    if (pid < 0) return errno;
    if (pid == 0) {
      if (options.own_group) ::setpgid(0, 0);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      // Failures past the fork show up as the child's exit status, 126 for the limit and 127 for
      // the folder or exec, not as an exception from the constructor.
      if (cwd && ::chdir(cwd) != 0) ::_exit(127);
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    pid_ = pid;
    return 0;
  }

  void read_lines(int fd, std::vector<std::string>& lines, bool& closed) {
    std::string buf;
    char chunk[8192];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // Reads need not end at a line break: "ab\ncd" then "e\n" yields "ab" and "cde".
      buf.append(chunk, static_cast<size_t>(n));
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::lock_guard lock(mu_);
        lines.push_back(buf.substr(0, nl));
        buf.erase(0, nl + 1);
        cv_.notify_all();
      }
    }
    ::close(fd);
    std::lock_guard lock(mu_);
    // Keeps a last line that has no newline. It is stored under the same lock as the closed flag,
    // so a waiter that sees the flag sees the line too.
    if (!buf.empty()) lines.push_back(buf);
    closed = true;
    cv_.notify_all();
  }

  std::optional<std::string> wait_line(std::vector<std::string>& lines, bool& closed,
                                       const std::string& needle, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    // Each call scans from the first line, so text that arrived earlier matches at once and
    // repeating a call finds the same line again. Within a call, seen avoids rescanning.
    size_t seen = 0;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (; seen < lines.size(); ++seen)
        if (lines[seen].find(needle) != std::string::npos) return lines[seen];
      // Tested after the scan, so the final lines are searched before giving up.
      if (closed) return std::nullopt;
      // The wait releases the lock. On a timeout, lines that came in meanwhile still get one more
      // scan.
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && seen == lines.size())
        return std::nullopt;
    }
  }

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  // Guards the line lists and closed flags. exit_status_ is outside it, so running() and
  // wait_exit() should be called from one thread.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> out_lines_, err_lines_;
  bool out_closed_ = false, err_closed_ = false;
  std::thread out_reader_, err_reader_;
  std::optional<int> exit_status_;
};

// A fresh folder under the build's temporary area, removed at the end.
class TempDir {
 public:
  TempDir() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/atb-broker-test-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace atb_test
