// Starting a child: the program found on PATH, pipes or the null device for
// its standard streams, its own process group, every signal back to its
// default and none blocked. posix_spawn does it in one call; a child that
// must die with the thread that started it is forked instead, so it can ask
// for its parent-death signal before exec.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/child_process.hpp"
#include "common/descriptors.hpp"

extern char** environ;

namespace atb::child {

namespace {

// Closes a descriptor once.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() { return std::exchange(fd, -1); }
};

Error os_error(int err) {
  return Error(os_error_text(err));
}

std::optional<std::string> env_lookup(const EnvList& env, std::string_view name) {
  for (const auto& [k, v] : env)
    if (k == name) return v;
  return std::nullopt;
}

// The program's path: as given when it holds a "/", else the first
// executable file of that name in PATH (as execvp would choose it).
Result<std::string> resolve_program(const std::string& program, const std::optional<std::string>& path_var) {
  if (program.empty()) return os_error(ENOENT);
  if (program.find('/') != std::string::npos) return program;
  std::string path = path_var.value_or("/usr/local/bin:/usr/bin:/bin");
  int last_err = ENOENT;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      last_err = EACCES;
    }
    start = end + 1;
  }
  return os_error(last_err);
}

// Everything the child gets, made before the start so the forked child
// only runs async-signal-safe calls.
struct Prepared {
  std::string path;
  std::vector<std::string> argv_store;
  std::vector<char*> argv;
  std::vector<std::string> env_store;
  std::vector<char*> envp;
  char** envp_ptr = environ;
  std::string cwd;
  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  Fd null_in, null_out;
  // The soft descriptor limit the program was started with, for the child.
  std::optional<rlimit> nofile;
};

Result<void> make_pipe(Fd& r, Fd& w) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return os_error(errno);
  r = Fd(fds[0]);
  w = Fd(fds[1]);
  return ok();
}

Result<void> prepare(const ChildCommand& command, Prepared& p) {
  std::optional<std::string> path_var;
  if (command.env) {
    path_var = env_lookup(*command.env, "PATH");
  } else if (const char* v = std::getenv("PATH")) {
    path_var = std::string(v);
  }
  ATB_TRY(p.path, resolve_program(command.program, path_var));
  p.argv_store.reserve(command.args.size() + 1);
  p.argv_store.push_back(command.program);
  for (const auto& a : command.args) p.argv_store.push_back(a);
  for (auto& a : p.argv_store) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);
  if (command.env) {
    for (const auto& [k, v] : *command.env) p.env_store.push_back(k + "=" + v);
    for (auto& e : p.env_store) p.envp.push_back(e.data());
    p.envp.push_back(nullptr);
    p.envp_ptr = p.envp.data();
  }
  if (command.cwd) p.cwd = command.cwd->string();
  if (auto soft = descriptors::inherited_soft_limit()) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
      limit.rlim_cur = static_cast<rlim_t>(*soft);
      p.nofile = limit;
    }
  }
  if (command.stdin_mode == Stdio::Pipe) ATB_TRY_VOID(make_pipe(p.in_r, p.in_w));
  if (command.stdout_mode == Stdio::Pipe) ATB_TRY_VOID(make_pipe(p.out_r, p.out_w));
  if (command.stderr_mode == Stdio::Pipe) ATB_TRY_VOID(make_pipe(p.err_r, p.err_w));
  return ok();
}

Result<pid_t> start_with_posix_spawn(const ChildCommand& command, Prepared& p) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  auto wire = [&](Stdio mode, int target, const Fd& child_end) {
    switch (mode) {
      case Stdio::Pipe:
        posix_spawn_file_actions_adddup2(&actions, child_end.fd, target);
        break;
      case Stdio::Null:
        posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::Inherit:
        break;
    }
  };
  wire(command.stdin_mode, 0, p.in_r);
  wire(command.stdout_mode, 1, p.out_w);
  wire(command.stderr_mode, 2, p.err_w);
  if (command.cwd) posix_spawn_file_actions_addchdir_np(&actions, p.cwd.c_str());
  // After the standard streams are in place: the child gets those and nothing else.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, p.path.c_str(), &actions, &attr, p.argv.data(), p.envp_ptr);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return os_error(rc);
  return pid;
}

[[noreturn]] void child_fail(int report_fd, int err) {
  (void)!::write(report_fd, &err, sizeof err);
  ::_exit(127);
}

Result<pid_t> start_with_fork(const ChildCommand& command, Prepared& p) {
  auto open_null = [](Fd& fd, int flags) -> Result<void> {
    fd = Fd(::open("/dev/null", flags | O_CLOEXEC));
    if (fd.fd < 0) return os_error(errno);
    return ok();
  };
  if (command.stdin_mode == Stdio::Null) ATB_TRY_VOID(open_null(p.null_in, O_RDONLY));
  if (command.stdout_mode == Stdio::Null || command.stderr_mode == Stdio::Null)
    ATB_TRY_VOID(open_null(p.null_out, O_WRONLY));
  auto source = [&](Stdio mode, const Fd& pipe_end, const Fd& null_end) {
    return mode == Stdio::Pipe ? pipe_end.fd : mode == Stdio::Null ? null_end.fd : -1;
  };
  const int sources[3] = {source(command.stdin_mode, p.in_r, p.null_in),
                          source(command.stdout_mode, p.out_w, p.null_out),
                          source(command.stderr_mode, p.err_w, p.null_out)};
  Fd report_r, report_w;
  ATB_TRY_VOID(make_pipe(report_r, report_w));
  const char* cwd = command.cwd ? p.cwd.c_str() : nullptr;
  const pid_t parent = ::getpid();

  // No handler of ours may run in the child between fork and exec.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t pid = ::fork();
  if (pid == 0) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int i = 0; i < 3; ++i)
      if (sources[i] >= 0 && ::dup2(sources[i], i) < 0) child_fail(report_w.fd, errno);
    // The report pipe closes itself at exec.
    close_other_descriptors(report_w.fd);
    // The raised limit is the broker's own: an agent gets what its user gave.
    if (p.nofile) ::setrlimit(RLIMIT_NOFILE, &*p.nofile);
    if (cwd && ::chdir(cwd) != 0) child_fail(report_w.fd, errno);
    ::execve(p.path.c_str(), p.argv.data(), p.envp_ptr);
    child_fail(report_w.fd, errno);
  }
  int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return os_error(fork_errno);
  ::setpgid(pid, pid);  // the child does the same; whichever runs first wins
  report_w.reset();
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report_r.fd, &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return os_error(child_errno);
  }
  return pid;
}

}  // namespace

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

void close_other_descriptors(int keep) noexcept {
  auto close_span = [](unsigned first, unsigned last) {
    if (first > last) return;
    if (::syscall(SYS_close_range, first, last, 0) == 0) return;
    // No close_range (a kernel before 5.9): one by one, up to the limit.
    struct rlimit limit {};
    unsigned top = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < top)
      top = static_cast<unsigned>(limit.rlim_cur);
    for (unsigned fd = first; fd <= last && fd < top; ++fd) ::close(static_cast<int>(fd));
  };
  if (keep < 3) {
    close_span(3, ~0U);
    return;
  }
  close_span(3, static_cast<unsigned>(keep) - 1);
  close_span(static_cast<unsigned>(keep) + 1, ~0U);
}

std::string signal_name(int sig) {
  const char* abbrev = ::sigabbrev_np(sig);
  return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

void signal_group(pid_t group, int sig) {
  if (group > 0) ::kill(-group, sig);
}

EnvList environment_with(const EnvList& overrides) {
  EnvList out;
  for (auto& [k, v] : current_environment()) {
    bool replaced = false;
    for (const auto& o : overrides) replaced = replaced || o.first == k;
    if (!replaced) out.emplace_back(std::move(k), std::move(v));
  }
  for (const auto& o : overrides) out.push_back(o);
  return out;
}

Result<StartedChild> start_child(const ChildCommand& command) {
  Prepared p;
  ATB_TRY_VOID(prepare(command, p));
  Result<pid_t> started =
      command.kill_with_parent ? start_with_fork(command, p) : start_with_posix_spawn(command, p);
  if (!started.ok()) return std::move(started).error();
  StartedChild child;
  child.pid = started.value();
  child.stdin_fd = p.in_w.release();
  child.stdout_fd = p.out_r.release();
  child.stderr_fd = p.err_r.release();
  return child;
}

}  // namespace atb::child
