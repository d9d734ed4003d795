/*
 * Starts a child process with fork and execve and gives back its pid and the parent's ends of its
 * standard pipes. The path, arguments and environment are made ready before the fork, so the child
 * needs only system calls. A fourth pipe carries back the errno of a step that failed in the
 * child, which spawn_child returns as its error. The child leads its own process group, which
 * signal_group can reach; wait_child reaps it and tells an exit code from a signal.
 */
#include "broker/child_spawn/spawn_child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern char** environ;

namespace atb::child_spawn {

namespace {

// Resetting to -1 makes a second close harmless, so close_all may run after some ends are already
// closed.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::vector<std::string> build_environment(const SpawnSpec& spec) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    std::string_view name = kv.substr(0, kv.find('='));
    bool replaced = false;
    // Inherited entries that env_set names are left out, so the child does not see the old value
    // beside the new one.
    for (const auto& [k, v] : spec.env_set) replaced = replaced || k == name;
    if (!replaced) env.emplace_back(kv);
  }
  for (const auto& [k, v] : spec.env_set) env.push_back(k + "=" + v);
  return env;
}

std::string path_variable(const SpawnSpec& spec) {
  // Searched from the back, so the last PATH set wins when there are several.
  for (auto it = spec.env_set.rbegin(); it != spec.env_set.rend(); ++it)
    if (it->first == "PATH") return it->second;
  const char* path = std::getenv("PATH");
  return path ? path : "/bin:/usr/bin";
}

// The executable a bare name stands for, as execvp would choose it.
Result<std::string> resolve_program(const SpawnSpec& spec) {
  if (spec.program.empty()) return Error(os_error_text(ENOENT));
  if (spec.program.find('/') != std::string::npos) return spec.program;
  std::string path = path_variable(spec);
  int failure = ENOENT;
  size_t start = 0;
  for (;;) {
    size_t end = path.find(':', start);
    // An empty entry, as between the colons of "/bin::/usr/bin", stands for the current directory.
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + spec.program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      // Remembered while the search goes on: a later directory may still hold a program that can
      // be run, and if none does, the error is "permission denied" and not "not found".
      failure = EACCES;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return Error(os_error_text(failure));
}

// Uses _exit so that the exit handlers and stdio buffers copied from the parent are not run or
// flushed a second time.
[[noreturn]] void child_fail(int report_fd, int err) {
  (void)!::write(report_fd, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// Signal 9 gives "SIGKILL"; a number without an abbreviation gives "signal " and the number.
std::string signal_name(int sig) {
  const char* abbrev = ::sigabbrev_np(sig);
  return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

Result<SpawnedChild> spawn_child(const SpawnSpec& spec) {
  ATB_TRY(std::string path, resolve_program(spec));
  std::vector<std::string> argv_s;
  argv_s.reserve(spec.args.size() + 1);
  argv_s.push_back(spec.program);
  argv_s.insert(argv_s.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  // These pointers go into argv_s, which must not grow or be changed from here on.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = build_environment(spec);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in, out, err, report}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  bool piped = (!spec.stdin_pipe || ::pipe2(in, O_CLOEXEC) == 0) && ::pipe2(out, O_CLOEXEC) == 0 &&
               ::pipe2(err, O_CLOEXEC) == 0 && ::pipe2(report, O_CLOEXEC) == 0;
  int null_fd = spec.stdin_pipe ? -1 : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (!piped || (!spec.stdin_pipe && null_fd < 0)) {
    // Saved first, because the closes below may change errno.
    int e = errno;
    close_all();
    close_fd(null_fd);
    return Error(os_error_text(e));
  }
  const int child_stdin = spec.stdin_pipe ? in[0] : null_fd;
  const char* cwd = spec.cwd ? spec.cwd->c_str() : nullptr;
  // Taken before the fork, so that the child can compare it with its own parent.
  const pid_t parent = ::getpid();

  // No handler of ours may run in the child between fork and exec.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child starts with the parent's handlers, and ignored signals would stay ignored even
    // after exec, so each one is set back to its default before signals are unblocked.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
    ::setpgid(0, 0);
    if (spec.kill_with_parent) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The death signal does not fire for a parent that died before prctl was called; a changed
      // parent pid shows that case.
      if (::getppid() != parent) ::_exit(127);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::dup2(child_stdin, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0)
      child_fail(report[1], errno);
    if (cwd && ::chdir(cwd) != 0) child_fail(report[1], errno);
    ::execve(path.c_str(), argv.data(), envp.data());
    // Reached only when execve has failed, as it does not return on success.
    child_fail(report[1], errno);
  }
  int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  close_fd(null_fd);
  if (pid < 0) {
    close_all();
    return Error(os_error_text(fork_errno));
  }
  ::setpgid(pid, pid);  // the child does the same; whichever runs first wins
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  // The parent's copy of the write end must be closed, or the read below would never see the end
  // of the pipe.
  close_fd(report[1]);
  int child_errno = 0;
  ssize_t n;
  do {
    // Waits until the child has either written an errno or closed its end; a successful execve
    // closes it through O_CLOEXEC, and the read gives 0.
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  close_fd(report[0]);
  if (n > 0) {
    int status = 0;
    // The failed child is reaped here, since the caller never learns its pid.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    close_all();
    return Error(os_error_text(child_errno));
  }
  // The caller now owns these descriptors; the first is -1 when no stdin pipe was asked for.
  return SpawnedChild{pid, in[1], out[0], err[0]};
}

Result<ChildStatus> wait_child(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) break;
    if (r < 0 && errno == EINTR) continue;
    return Error(os_error_text(errno));
  }
  ChildStatus s;
  if (WIFEXITED(status)) s.code = static_cast<std::int32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
  return s;
}

void signal_group(pid_t group, int sig) {
  // A negative pid addresses the whole group. Zero is kept out because kill would then signal the
  // caller's own group.
  if (group > 0) ::kill(-group, sig);
}

}  // namespace atb::child_spawn
