/*
 * Spawns a program and talks to it in JSON frames, one per line. A reader thread parses each
 * output line and stores it under a mutex, and waiting calls sleep on a condition variable until a
 * new frame or the end of output wakes them. A wait searches from the first stored frame unless
 * told otherwise, so a frame that came early is still found. Once wait_exit has reaped the process
 * and joined the reader, the frames are complete. Sending and the exit status are not locked, so
 * one thread should drive an object.
 */
#pragma once
// Runs `agent-trellan-broker <subcommand> ...` (`pty` unless told otherwise)
// with piped standard input and output, collects its frames and lets a test
// wait for them.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace atb_test {

using Json = nlohmann::json;
using namespace std::chrono_literals;

inline std::string fake_echo_agent() {
  return std::string(ATB_FAKES_DIR) + "/fake-echo-agent";
}

// Owns the child, its input pipe and the reader thread. The child is reaped once, by wait_exit or
// else by the destructor.
class WorkerProcess {
 public:
  // An empty `subcommand` runs `program` with `args` alone.
  WorkerProcess(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                std::string stderr_path = "/dev/null", std::string subcommand = "pty",
                std::string program = ATB_BINARY) {
    int in[2], out[2];
    // Close-on-exec keeps these ends out of other workers: one that inherited the write end of
    // `in` would hold off this worker's end of input. The copies made by dup2 lose the flag.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> argv_s = {program};
    if (!subcommand.empty()) argv_s.push_back(subcommand);
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    // Pointers are taken after the last insertion, which could have moved the strings.
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    env.emplace("AGENT_TRELLAN_BROKER_LOG", "stderr");
    env.emplace("RUST_LOG", "debug");
    std::vector<std::string> env_s;
    // A variable set by the test replaces the inherited one instead of appearing twice.
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      if (!env.count(kv.substr(0, kv.find('=')))) env_s.push_back(kv);
    }
    for (auto& [k, v] : env) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) {
      throw std::runtime_error("spawn");
    }
    // The parent's copies of the child's pipe ends must be closed too, or the reader would never
    // see the end of output.
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_fd_ = in[1];
    reader_ = std::thread([this, fd = out[0]] { read_frames(fd); });
  }

  ~WorkerProcess() {
    close_stdin();
    // Once the status is known the pid has been reaped and may belong to another process, so it
    // must not be signalled.
    if (!exit_status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    if (reader_.joinable()) reader_.join();
  }

  void send_line(const std::string& line) {
    std::string l = line + "\n";
    size_t done = 0;
    while (done < l.size()) {
      ssize_t n = ::write(stdin_fd_, l.data() + done, l.size() - done);
      // A failed write, such as one after close_stdin, ends the call without a report.
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  void send(const std::string& type, const Json& payload,
            std::optional<std::string> request_id = std::nullopt) {
    Json f = {{"v", 2},
              {"type", type},
              {"request_id", request_id ? Json(*request_id) : Json(nullptr)},
              {"payload", payload}};
    // dump() escapes line feeds inside strings, so a frame stays on one line.
    send_line(f.dump());
  }
  void close_stdin() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    stdin_fd_ = -1;
  }

  // The first frame from position `from` on that matches; its index in `index`.
  std::optional<Json> wait_for(const std::function<bool(const Json&)>& pred,
                               std::chrono::milliseconds timeout = 15s, size_t from = 0,
                               size_t* index = nullptr) {
    // Predicates may read the frames themselves, so they run without the lock.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // `from` moves past each frame tested: starting at 0 with three stored and no match, it
    // becomes 3 and the wait lasts until a fourth comes.
    for (;;) {
      std::vector<Json> fresh;
      bool closed;
      {
        std::lock_guard lock(mutex_);
        if (from < frames_.size())
          fresh.assign(frames_.begin() + static_cast<std::ptrdiff_t>(from), frames_.end());
        // Read under the same lock as the copy, so when it is true `fresh` holds the last frames,
        // and they are tested before giving up.
        closed = closed_;
      }
      for (const auto& f : fresh) {
        if (pred(f)) {
          if (index) *index = from;
          return f;
        }
        ++from;
      }
      if (closed) return std::nullopt;
      std::unique_lock lock(mutex_);
      if (!cv_.wait_until(lock, deadline, [&] { return frames_.size() > from || closed_; }))
        return std::nullopt;
    }
  }
  std::optional<Json> wait_type(const std::string& type, std::chrono::milliseconds timeout = 15s,
                                size_t from = 0, size_t* index = nullptr) {
    return wait_for([&](const Json& f) { return f.value("type", "") == type; }, timeout, from, index);
  }

  std::vector<Json> frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::vector<Json> frames_of(const std::string& type) {
    std::vector<Json> r;
    for (auto& f : frames()) {
      if (f.value("type", "") == type) r.push_back(f);
    }
    return r;
  }
  // All worker_stream chunks joined.
  std::string stream_text() {
    std::string s;
    for (auto& f : frames_of("worker_stream")) s += f["payload"]["chunk"].get<std::string>();
    return s;
  }
  std::vector<std::string> raw_lines() {
    std::lock_guard lock(mutex_);
    return raw_;
  }

  // Exit status (code, or 128 + signal), or nothing when still running at the deadline.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exit_status_) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        // An exit with 3 gives 3; death by SIGKILL (9) gives 137.
        exit_status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
    if (reader_.joinable()) reader_.join();
    return exit_status_;
  }

  pid_t pid() const { return pid_; }

  // While paused, the worker's standard output is not read, so its pipe fills.
  void pause_reading() {
    // Resume before wait_exit or destruction: both join the reader, which a pause keeps from
    // reaching the end of output.
    std::lock_guard lock(mutex_);
    paused_ = true;
  }
  void resume_reading() {
    {
      std::lock_guard lock(mutex_);
      paused_ = false;
    }
    // Wakes all, since waiting tests share this variable with the reader.
    cv_.notify_all();
  }

 private:
  void read_frames(int fd) {
    std::string buf;
    char chunk[65536];
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !paused_; });
      }
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      size_t nl;
      // A read can stop in mid-line; the rest stays in `buf` until its line feed comes.
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        std::lock_guard lock(mutex_);
        raw_.push_back(line);
        // With exceptions off, a line that is not JSON is stored as a discarded value, so frames_
        // and raw_ keep matching indexes and no throw escapes the thread.
        frames_.push_back(Json::parse(line, nullptr, false));
        cv_.notify_all();
      }
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    closed_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::thread reader_;
  // Guards frames_, raw_, closed_ and paused_.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Json> frames_;
  std::vector<std::string> raw_;
  bool closed_ = false;
  bool paused_ = false;
  std::optional<int> exit_status_;
};

// A file that cannot be opened reads as empty. Reading to the end instead of by size also suits
// /proc files, which report a size of 0.
inline std::string read_file(const std::string& path) {
  std::string s;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char b[4096];
    size_t n;
    while ((n = std::fread(b, 1, sizeof b, f)) > 0) s.append(b, n);
    std::fclose(f);
  }
  return s;
}

// Waits until `pred` holds for the file's content.
inline std::string wait_file(const std::string& path, const std::function<bool(const std::string&)>& pred,
                             std::chrono::milliseconds timeout = 15s) {
  // On time-out the last content read is returned, so callers have to compare the result again.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string s;
  while (std::chrono::steady_clock::now() < deadline) {
    s = read_file(path);
    if (pred(s)) return s;
    std::this_thread::sleep_for(50ms);
  }
  return s;
}

}  // namespace atb_test
