/*
 * Starts the program in a process group of its own with its three standard streams on pipes, then
 * runs one poll loop that feeds standard input and collects both outputs side by side, so that
 * neither side can block the other on a full pipe. The loop ends when both outputs reach their end
 * or the deadline passes. Only then is the process waited for and its status turned into an exit
 * code or a signal.
 */
#include "fakes/process_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace atb_test {

RunResult run_program(const std::string& program, const RunOptions& options) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these descriptors out of the program, and dup2 clears the flag on the
  // copies at 0, 1 and 2. Without it the program would hold the write end of its own standard
  // input and never see its end.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");

  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    // A name in options.env drops the inherited entry here, whether it is replaced or removed; the
    // next loop adds back those with a value.
    if (options.env.count(name) == 0) env_store.push_back(entry);
  }
  for (const auto& [name, value] : options.env)
    if (value) env_store.push_back(name + "=" + *value);
  std::vector<char*> envp;
  // These pointers lead into env_store, so it must not grow from here on. The same goes for
  // arg_store below.
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_store{program};
  arg_store.insert(arg_store.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : arg_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Its own group lets the kill at the deadline reach children of the program too.
    setpgid(0, 0);
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    if (options.cwd && chdir(options.cwd->c_str()) != 0) _exit(126);
    // execve searches no PATH, so `program` must be a path. Exit code 127 means it could not be
    // started, 126 that the folder could not be entered.
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // The parent must let go of the child's ends, or its reads would never see the end of the
  // output.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);

  RunResult result;
  size_t written = 0;
  int in_fd = in_pipe[1];
  // A blocking write of a long text would stall here while the program waits for its output to be
  // read.
  fcntl(in_fd, F_SETFL, O_NONBLOCK);
  bool stdin_written = options.stdin_text.empty();
  if (stdin_written && !options.close_stdin_when) {
    close(in_fd);
    in_fd = -1;
  }
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  while (out_fd >= 0 || err_fd >= 0) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(-pid, SIGKILL);
      break;
    }
    // An open in_fd with everything written implies that close_stdin_when is set, since otherwise
    // it was closed at once.
    if (in_fd >= 0 && stdin_written && options.close_stdin_when()) {
      close(in_fd);
      in_fd = -1;
    }
    pollfd fds[3];
    int n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0 && !stdin_written) fds[n++] = {in_fd, POLLOUT, 0};
    // The wait is capped so that close_stdin_when is asked again: with 30000 ms left it is 200,
    // with 50 ms left it is 50.
    int r = poll(fds, n, static_cast<int>(std::min<long>(left.count(), 200)));
    if (r < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_fd) {
        ssize_t w = write(in_fd, options.stdin_text.data() + written, options.stdin_text.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // A failed write ends the input early and closes it even when close_stdin_when is set.
        if (w < 0 || written == options.stdin_text.size()) {
          stdin_written = true;
          if (w < 0 || !options.close_stdin_when) {
            close(in_fd);
            in_fd = -1;
          }
        }
        continue;
      }
      char buf[65536];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (fds[i].fd == out_fd ? result.out : result.err).append(buf, static_cast<size_t>(got));
      } else {
        close(fds[i].fd);
        if (fds[i].fd == out_fd)
          out_fd = -1;
        else
          err_fd = -1;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  if (out_fd >= 0) close(out_fd);
  if (err_fd >= 0) close(err_fd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // After a timeout kill exit_code stays -1 and signal holds SIGKILL.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

std::string make_temp_dir(const std::string& prefix) {
  // mkdtemp replaces the six X in place, so the string it is given becomes the folder's name.
  std::string pattern = "/tmp/" + prefix + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

}  // namespace atb_test
