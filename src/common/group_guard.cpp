#include "common/group_guard.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <cerrno>
#include <utility>

namespace atb::child {

namespace {

// Runs in the forked watcher: async-signal-safe calls only.
void end_group(pid_t group, long grace_ms) {
  if (::kill(-group, SIGTERM) != 0) return;
  const timespec step{0, 50 * 1000 * 1000};
  for (long waited = 0; waited < grace_ms; waited += 50) {
    ::nanosleep(&step, nullptr);
    if (::kill(-group, 0) != 0) return;
  }
  ::kill(-group, SIGKILL);
}

}  // namespace

GroupGuard GroupGuard::start(pid_t group, std::chrono::milliseconds grace) {
  GroupGuard guard = start_unnamed(grace);
  guard.watch(group);
  return guard;
}

GroupGuard GroupGuard::start_unnamed(std::chrono::milliseconds grace) {
  const long grace_ms = static_cast<long>(grace.count());
  GroupGuard guard;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return guard;
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Out of the starter's group: whoever kills that group leaves us to end the child's.
    ::setpgid(0, 0);
    // Only the read end stays open, so no pipe of the worker is held here.
    int keep = fds[0];
    if (keep != 3) {
      ::dup2(keep, 3);
      keep = 3;
    }
    ::close_range(4, ~0U, 0);
    ::close(0);
    ::close(1);
    ::close(2);
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE}) ::sigaction(s, &ign, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // First the group's id, then one byte to let go; the end of the pipe
    // without that byte means the starter died.
    pid_t group = 0;
    char* at = reinterpret_cast<char*>(&group);
    std::size_t got = 0;
    while (got < sizeof group) {
      ssize_t n = ::read(keep, at + got, sizeof group - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ::_exit(0);
      got += static_cast<std::size_t>(n);
    }
    char byte = 0;
    ssize_t n;
    do {
      n = ::read(keep, &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n <= 0 && group > 0) end_group(group, grace_ms);
    ::_exit(0);
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(fds[0]);
  if (pid < 0) {
    ::close(fds[1]);
    return guard;
  }
  guard.pid_ = pid;
  guard.fd_ = fds[1];
  return guard;
}

void GroupGuard::watch(pid_t group) {
  if (fd_ < 0 || group <= 0 || named_) return;
  (void)!::write(fd_, &group, sizeof group);
  named_ = true;
}

GroupGuard::GroupGuard(GroupGuard&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      fd_(std::exchange(other.fd_, -1)),
      named_(std::exchange(other.named_, false)) {}

GroupGuard& GroupGuard::operator=(GroupGuard&& other) noexcept {
  if (this != &other) {
    dismiss();
    pid_ = std::exchange(other.pid_, -1);
    fd_ = std::exchange(other.fd_, -1);
    named_ = std::exchange(other.named_, false);
  }
  return *this;
}

void GroupGuard::dismiss() {
  named_ = false;
  if (fd_ >= 0) {
    char byte = 1;
    (void)!::write(fd_, &byte, 1);
    ::close(fd_);
    fd_ = -1;
  }
  if (pid_ > 0) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
}

}  // namespace atb::child
