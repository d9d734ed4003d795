#pragma once
// Runs `agent-trellan-broker wrap ...` the way a user's terminal does: a
// pseudo-terminal whose slave is the process's controlling terminal, standard
// input and output, with standard error going to a file. A second form runs
// it on plain pipes. The test types on the master, reads what the screen got,
// changes the window size, reads the terminal modes and sends signals.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace atb_test {

using namespace std::chrono_literals;

class WrapTerminal {
 public:
  struct Options {
    std::vector<std::string> args;           // after "wrap"
    std::map<std::string, std::string> env;  // set or replaced
    std::set<std::string> unset;
    std::string cwd;
    std::string stderr_path;
    bool pipes = false;  // plain pipes instead of a terminal
    bool raw = false;    // the terminal set raw first, as a launcher would
    unsigned short rows = 40, cols = 120;
    std::string binary = ATB_BINARY;  // the main program that is asked for wrap
    // A query seen in the output and the answer typed back, as a real terminal gives it.
    std::vector<std::pair<std::string, std::string>> answers;
  };

  explicit WrapTerminal(Options o) : stderr_path_(o.stderr_path), answers_(o.answers) {
    std::vector<std::string> argv_s = {o.binary, "wrap"};
    argv_s.insert(argv_s.end(), o.args.begin(), o.args.end());
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      std::string name = kv.substr(0, kv.find('='));
      if (o.unset.count(name) || o.env.count(name)) continue;
      env_s.push_back(kv);
    }
    for (auto& [k, v] : o.env) env_s.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    int in_fd = -1, out_fd = -1, child_in = -1, child_out = -1;
    if (o.pipes) {
      int in[2], out[2];
      if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
      in_fd = in[1], child_in = in[0], out_fd = out[0], child_out = out[1];
    } else {
      winsize ws{o.rows, o.cols, 0, 0};
      if (::openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty");
      ::fcntl(master_, F_SETFD, FD_CLOEXEC);
      ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
      if (o.raw) {
        termios t{};
        ::tcgetattr(slave_, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(slave_, TCSANOW, &t);
      }
      in_fd = out_fd = master_;
      child_in = child_out = slave_;
    }
    int err = ::open(o.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (err < 0) throw std::runtime_error("stderr file");
    const char* cwd = o.cwd.empty() ? nullptr : o.cwd.c_str();
    bool tty = !o.pipes;
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::setsid();
      if (tty) ::ioctl(child_in, TIOCSCTTY, 0);
      ::dup2(child_in, 0);
      ::dup2(child_out, 1);
      ::dup2(err, 2);
      if (cwd && ::chdir(cwd) != 0) ::_exit(126);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(err);
    if (o.pipes) {
      ::close(child_in);
      ::close(child_out);
    }
    in_fd_ = in_fd;
    out_fd_ = out_fd;
    reader_ = std::thread([this] { read_loop(); });
  }

  ~WrapTerminal() {
    if (!exit_code_ && !exit_signal_) {
      ::kill(pid_, SIGKILL);
      wait_exit(10s);
    }
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
    if (master_ < 0) {
      ::close(in_fd_);
      ::close(out_fd_);
    }
  }

  void type(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(in_fd_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  // Ends standard input (pipes form only).
  void close_input() {
    if (master_ < 0 && in_fd_ >= 0) {
      ::close(in_fd_);
      in_fd_ = -1;
    }
  }

  bool wait_screen(const std::string& needle, std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return screen_.find(needle, mark_) != std::string::npos; });
  }
  std::string screen() {
    std::lock_guard lock(mu_);
    return screen_;
  }
  // Later waits look only at output after this point.
  void mark() {
    std::lock_guard lock(mu_);
    mark_ = screen_.size();
  }

  std::string err_text() const {
    std::ifstream f(stderr_path_, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  bool wait_err(const std::string& needle, std::chrono::milliseconds limit = 30s) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (err_text().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  void set_size(unsigned short rows, unsigned short cols) {
    winsize ws{rows, cols, 0, 0};
    ::ioctl(master_, TIOCSWINSZ, &ws);
  }
  termios modes() const {
    termios t{};
    ::tcgetattr(slave_, &t);
    return t;
  }
  void signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }

  // The exit status, or none when it is still running after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = 30s) {
    if (exit_code_) return exit_code_;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        if (WIFEXITED(status))
          exit_code_ = WEXITSTATUS(status);
        else
          exit_signal_ = WTERMSIG(status), exit_code_ = 128 + *exit_signal_;
        return exit_code_;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

 private:
  void read_loop() {
    char buf[8192];
    while (!stop_) {
      pollfd p{out_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::read(out_fd_, buf, sizeof buf);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        std::this_thread::sleep_for(20ms);
        if (master_ < 0) return;
        continue;
      }
      std::string answer;
      {
        std::lock_guard lock(mu_);
        screen_.append(buf, static_cast<std::size_t>(n));
        answer = answers_due();
      }
      if (!answer.empty()) type(answer);
      cv_.notify_all();
    }
  }

  // The answers owed for queries that have come since the last look.
  std::string answers_due() {
    std::string out;
    answered_.resize(answers_.size());
    for (std::size_t i = 0; i < answers_.size(); ++i) {
      const auto& [query, answer] = answers_[i];
      for (auto at = screen_.find(query, answered_[i]); at != std::string::npos; at = screen_.find(query, at + 1)) {
        out += answer;
        answered_[i] = at + 1;
      }
    }
    return out;
  }

  std::string stderr_path_;
  std::vector<std::pair<std::string, std::string>> answers_;
  std::vector<std::size_t> answered_;
  int master_ = -1, slave_ = -1, in_fd_ = -1, out_fd_ = -1;
  pid_t pid_ = -1;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::string screen_;
  std::size_t mark_ = 0;
  std::optional<int> exit_code_;
  std::optional<int> exit_signal_;
};

}  // namespace atb_test
