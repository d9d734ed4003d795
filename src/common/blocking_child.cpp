/*
 * Runs child processes for callers that may block: it starts them, hands out their pipe ends,
 * waits with or without a limit, and kills them. The handle owns its descriptors until they are
 * taken, and stores the exit status at the first successful wait, which later waits and `kill`
 * consult. The free functions at the end work on a bare pid or descriptor, and the capture helper
 * combines spawn, read and wait.
 */
#include "common/blocking_child.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace atb::child {

namespace {

// Resetting to -1 makes a second close harmless.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

ExitStatus status_from(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) s.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) s.signal = WTERMSIG(raw);
  return s;
}

}  // namespace

Result<BlockingChild> BlockingChild::spawn(const ChildCommand& command) {
  ATB_TRY(StartedChild started, start_child(command));
  BlockingChild child;
  child.pid_ = started.pid;
  // -1 when the kernel has no pidfd; `wait` then sleeps in short steps instead.
  child.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, started.pid, 0));
  child.stdin_ = started.stdin_fd;
  child.stdout_ = started.stdout_fd;
  child.stderr_ = started.stderr_fd;
  return child;
}

// The source is left with -1 everywhere, so its destructor closes nothing.
BlockingChild::BlockingChild(BlockingChild&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::exchange(o.pidfd_, -1)),
      stdin_(std::exchange(o.stdin_, -1)),
      stdout_(std::exchange(o.stdout_, -1)),
      stderr_(std::exchange(o.stderr_, -1)),
      status_(std::move(o.status_)) {}

BlockingChild& BlockingChild::operator=(BlockingChild&& o) noexcept {
  // Without this check a self-move would close the descriptors it is about to keep.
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

BlockingChild::~BlockingChild() {
  close_all();
}

void BlockingChild::close_all() {
  close_fd(pidfd_);
  close_fd(stdin_);
  close_fd(stdout_);
  close_fd(stderr_);
}

int BlockingChild::take_stdin() {
  return std::exchange(stdin_, -1);
}
int BlockingChild::take_stdout() {
  return std::exchange(stdout_, -1);
}
int BlockingChild::take_stderr() {
  return std::exchange(stderr_, -1);
}

std::optional<ExitStatus> BlockingChild::wait(std::optional<std::chrono::milliseconds> limit) {
  // Once reaped, the pid may belong to another process, so the stored status answers.
  if (status_) return status_;
  if (pid_ < 0) return std::nullopt;
  // True once there is a status (or nothing is left to wait for).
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
    // Looked at before the deadline, so even a limit of zero reports a child that has already
    // ended.
    if (reap(WNOHANG)) return status_;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    // Rounded up: 0.4 ms cut to 0 would make `poll` return at once and the loop spin.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    } else {
      // With 25 ms left it sleeps about 10, 10 and 5 ms.
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

void BlockingChild::kill() {
  if (pid_ < 0 || status_) return;
  // A negative pid addresses the group; if that fails, the child alone is killed.
  if (::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
}

Result<ExitStatus> wait_blocking(pid_t pid) {
  int raw = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &raw, 0);
    if (r == pid) return status_from(raw);
    if (r < 0 && errno == EINTR) continue;
    return Error(os_error_text(errno));
  }
}

bool write_all_fd(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // `write` may take only part of the data; the rest goes in the next turn.
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

Result<BlockingCapture> run_and_capture(const std::string& program, const std::vector<std::string>& args) {
  ChildCommand command{program, args};
  command.stdout_mode = Stdio::Pipe;
  ATB_TRY(BlockingChild child, BlockingChild::spawn(command));
  BlockingCapture run;
  int fd = child.take_stdout();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Waited for only after the output was read to its end: a child blocked on a full pipe would not
  // exit.
  run.status = child.wait().value_or(ExitStatus{});
  return run;
}

}  // namespace atb::child
