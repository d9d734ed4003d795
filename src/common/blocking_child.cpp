#include "common/blocking_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace atb::blocking_child {

namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

ExitStatus status_from(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) {
    s.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    s.signal = WTERMSIG(raw);
  }
  return s;
}

// Our ends stay in the parent; the child's ends are closed after the spawn.
struct PipeSet {
  int parent[3] = {-1, -1, -1};
  int child[3] = {-1, -1, -1};
  ~PipeSet() {
    for (int i = 0; i < 3; ++i) {
      close_fd(parent[i]);
      close_fd(child[i]);
    }
  }
};

}  // namespace

Result<ChildProcess> ChildProcess::spawn(const ChildSpec& spec) {
  PipeSet pipes;
  const Stdio modes[3] = {spec.stdin_mode, spec.stdout_mode, spec.stderr_mode};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::Pipe) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) {
        posix_spawn_file_actions_destroy(&fa);
        return Error(fmt::format("failed to create a pipe: {}", std::strerror(errno)));
      }
      // Index 0 is the read end: the child reads its standard input.
      pipes.child[i] = i == 0 ? p[0] : p[1];
      pipes.parent[i] = i == 0 ? p[1] : p[0];
      posix_spawn_file_actions_adddup2(&fa, pipes.child[i], i);
    } else if (modes[i] == Stdio::Null) {
      posix_spawn_file_actions_addopen(&fa, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(&fa, spec.cwd->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv_s;
  argv_s.push_back(spec.program);
  argv_s.insert(argv_s.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, spec.program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error(std::strerror(rc));

  ChildProcess child;
  child.pid_ = pid;
  child.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  child.stdin_ = std::exchange(pipes.parent[0], -1);
  child.stdout_ = std::exchange(pipes.parent[1], -1);
  child.stderr_ = std::exchange(pipes.parent[2], -1);
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::exchange(o.pidfd_, -1)),
      stdin_(std::exchange(o.stdin_, -1)),
      stdout_(std::exchange(o.stdout_, -1)),
      stderr_(std::exchange(o.stderr_, -1)),
      status_(std::move(o.status_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    close_all();
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::exchange(o.pidfd_, -1);
    stdin_ = std::exchange(o.stdin_, -1);
    stdout_ = std::exchange(o.stdout_, -1);
    stderr_ = std::exchange(o.stderr_, -1);
    status_ = std::move(o.status_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  close_all();
}

void ChildProcess::close_all() {
  close_fd(pidfd_);
  close_fd(stdin_);
  close_fd(stdout_);
  close_fd(stderr_);
}

int ChildProcess::take_stdin() {
  return std::exchange(stdin_, -1);
}
int ChildProcess::take_stdout() {
  return std::exchange(stdout_, -1);
}
int ChildProcess::take_stderr() {
  return std::exchange(stderr_, -1);
}

std::optional<ExitStatus> ChildProcess::wait(std::optional<std::chrono::milliseconds> limit) {
  if (status_) return status_;
  if (pid_ < 0) return std::nullopt;
  auto reap = [&](int flags) -> bool {
    int raw = 0;
    for (;;) {
      pid_t r = ::waitpid(pid_, &raw, flags);
      if (r == pid_) {
        status_ = status_from(raw);
        return true;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) status_ = ExitStatus{};  // reaped elsewhere: nothing left to wait for
      return r < 0;
    }
  };
  if (!limit) {
    reap(0);
    return status_;
  }
  auto deadline = std::chrono::steady_clock::now() + *limit;
  for (;;) {
    if (reap(WNOHANG)) return status_;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

void ChildProcess::kill() {
  if (pid_ < 0 || status_) return;
  if (::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
}

bool write_all_fd(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

Result<CapturedRun> run_and_capture(const std::string& program, const std::vector<std::string>& args) {
  ChildSpec spec{program, args, std::nullopt, Stdio::Null, Stdio::Pipe, Stdio::Null};
  ATB_TRY(ChildProcess child, ChildProcess::spawn(spec));
  CapturedRun run;
  int fd = child.take_stdout();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  run.status = child.wait().value_or(ExitStatus{});
  return run;
}

}  // namespace atb::blocking_child
