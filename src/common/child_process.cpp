// g++ 12 misreads the coroutine frame allocator of Asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "common/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;  // current_environment

namespace atb::child {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

Error os_error(int err) {
  return Error(os_error_text(err));
}

// System-category values are errno numbers and get the same wording as other OS errors. Asio's
// other categories number their errors differently, so their own message is used.
Error os_error_from(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return os_error(ec.value());
  return Error(ec.message());
}

ExitStatus status_from_wait(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) s.code = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) s.signal = WTERMSIG(st);
  return s;
}

// Kills what is left of a dropped child's group and reaps the child.
void reap_in_background(pid_t pid) {
  ::kill(-pid, SIGKILL);
  // `waitpid` blocks until the killed child is gone, so it runs on a thread of its own and the
  // destructor that calls this need not wait. Any result but an interruption ends the loop.
  std::thread([pid] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

// Gives "exit status: 3" or "signal: 9". A status with neither, such as the one stored when the
// child was collected elsewhere, reads as unknown.
std::string ExitStatus::describe() const {
  if (code) return "exit status: " + std::to_string(*code);
  if (signal) return "signal: " + std::to_string(*signal);
  return "unknown exit status";
}

// ---- pipes ----

struct PipeReader::Impl {
  // The descriptor object owns the fd and closes it when the `Impl` is destroyed.
  explicit Impl(asio::posix::stream_descriptor d) : desc(std::move(d)) {}
  asio::posix::stream_descriptor desc;
};
struct PipeWriter::Impl {
  explicit Impl(asio::posix::stream_descriptor d) : desc(std::move(d)) {}
  asio::posix::stream_descriptor desc;
};

// The special members are defaulted here, where `Impl` is a complete type, as `unique_ptr` needs
// to delete it. A default-constructed or moved-from pipe has no `impl_` and counts as closed.
PipeReader::PipeReader() = default;
PipeReader::PipeReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeReader::PipeReader(PipeReader&&) noexcept = default;
PipeReader& PipeReader::operator=(PipeReader&&) noexcept = default;
PipeReader::~PipeReader() = default;

// Yields the number of bytes read, 0 at the end of the stream, or an error. `buffer` must stay
// valid until the read completes.
asio::awaitable<Result<std::size_t>> PipeReader::read_some(char* buffer, std::size_t size) {
  if (!impl_ || !impl_->desc.is_open()) co_return Error("pipe is closed");
  boost::system::error_code ec;
  auto op =
      impl_->desc.async_read_some(asio::buffer(buffer, size), asio::redirect_error(asio::use_awaitable, ec));
  std::size_t n = co_await std::move(op);
  // Asio reports the end of a pipe as an error; it becomes a count of 0 here, which `run_captured`
  // takes as the end of the output.
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return os_error_from(ec);
  co_return n;
}
void PipeReader::close() {
  if (impl_) {
    boost::system::error_code ec;
    // The error is dropped, as there is nothing left to do with the pipe. A read still waiting on
    // it completes with an error.
    impl_->desc.close(ec);
  }
}
bool PipeReader::is_open() const {
  return impl_ && impl_->desc.is_open();
}

PipeWriter::PipeWriter() = default;
PipeWriter::PipeWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeWriter::PipeWriter(PipeWriter&&) noexcept = default;
PipeWriter& PipeWriter::operator=(PipeWriter&&) noexcept = default;
PipeWriter::~PipeWriter() = default;

// Writes until all bytes are taken or an error occurs; an error doesn't tell how many went out
// before. The memory behind `bytes` must outlive the await. `on_wait` is called when the pipe
// first has no room, and not at all if everything fits.
asio::awaitable<Result<void>> PipeWriter::write_all(std::string_view bytes, std::function<void()> on_wait) {
  if (!impl_ || !impl_->desc.is_open()) co_return os_error(EPIPE);
  std::size_t done = 0;
  boost::system::error_code ec;
  // Tried without waiting first, so a pipe without room is noticed at once
  // (the mode is set on the first write and stays).
  if (!impl_->desc.non_blocking()) impl_->desc.non_blocking(true, ec);
  if (ec) co_return os_error_from(ec);
  while (done < bytes.size()) {
    auto rest = asio::buffer(bytes.data() + done, bytes.size() - done);
    std::size_t n = impl_->desc.write_some(rest, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      // Emptied before the call, so a long text that has to wait several times still calls it
      // once.
      if (on_wait) std::exchange(on_wait, nullptr)();
      auto op = impl_->desc.async_write_some(rest, asio::redirect_error(asio::use_awaitable, ec));
      n = co_await std::move(op);
    }
    if (ec) co_return os_error_from(ec);
    if (n == 0) co_return Error("failed to write whole buffer");
    // The pipe may take part of the data: with 10 bytes to write and 4 taken, the next turn offers
    // the last 6.
    done += n;
  }
  co_return ok();
}
void PipeWriter::close() {
  if (impl_) {
    boost::system::error_code ec;
    impl_->desc.close(ec);
  }
}
bool PipeWriter::is_open() const {
  return impl_ && impl_->desc.is_open();
}

// ---- the child ----

struct ChildProcess::Impl {
  Impl(asio::any_io_executor ex, pid_t p) : executor(std::move(ex)), pid(p) {}
  asio::any_io_executor executor;
  pid_t pid;
  // Guards `status` and the `waitpid` and pidfd calls that depend on it, so the child isn't reaped
  // between the check of `status` and the use of `pid`.
  std::mutex mu;
  std::optional<ExitStatus> status;
  std::optional<PipeWriter> in;
  std::optional<PipeReader> out;
  std::optional<PipeReader> err;

  // Looks without blocking and stores the status on the first success. Later calls return the
  // stored value, because a reaped pid can't be waited for again. Empty means the child is still
  // running.
  std::optional<ExitStatus> poll() {
    std::lock_guard lock(mu);
    if (status) return status;
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid) {
      status = status_from_wait(st);
    } else if (r < 0 && errno == ECHILD) {
      status = ExitStatus{};  // collected elsewhere: count it as gone
    }
    return status;
  }

  // A pidfd for one wait, opened only then: a quiet worker holds none. -1
  // once the child has been collected (or the kernel has no pidfd); taken
  // under the lock, so the id is still this child's.
  int open_pidfd() {
    std::lock_guard lock(mu);
    if (status) return -1;
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
  }

  ~Impl() {
    // Runs when the last owner lets go, which may be a `wait` still in progress. A child that has
    // ended is reaped on the spot; a running one is killed with its group and reaped in the
    // background.
    if (!status) {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) != pid) reap_in_background(pid);
    }
  }
};

ChildProcess::ChildProcess() = default;
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

Result<ChildProcess> ChildProcess::spawn(const asio::any_io_executor& executor, ChildCommand command) {
  ATB_TRY(StartedChild started, start_child(command));
  ChildProcess child;
  // From here the `Impl` answers for the process: dropping `child` kills and reaps it.
  child.impl_ = std::make_shared<Impl>(executor, started.pid);
  // Only piped streams come back with a descriptor; for the others the `take_` methods return
  // nothing.
  if (started.stdin_fd >= 0)
    child.impl_->in.emplace(
        std::make_unique<PipeWriter::Impl>(asio::posix::stream_descriptor(executor, started.stdin_fd)));
  if (started.stdout_fd >= 0)
    child.impl_->out.emplace(
        std::make_unique<PipeReader::Impl>(asio::posix::stream_descriptor(executor, started.stdout_fd)));
  if (started.stderr_fd >= 0)
    child.impl_->err.emplace(
        std::make_unique<PipeReader::Impl>(asio::posix::stream_descriptor(executor, started.stderr_fd)));
  return child;
}

// Nothing once the child was reaped, since the system may then give the number to another process.
std::optional<std::uint32_t> ChildProcess::id() const {
  if (!impl_) return std::nullopt;
  std::lock_guard lock(impl_->mu);
  if (impl_->status) return std::nullopt;
  return static_cast<std::uint32_t>(impl_->pid);
}

// Unlike `id`, still answers after the child was reaped: other members of its group can outlive
// it. Needs no lock, as `pid` is set once at construction.
std::optional<std::int32_t> ChildProcess::group() const {
  if (!impl_) return std::nullopt;
  return impl_->pid;
}

std::optional<ExitStatus> ChildProcess::try_wait() {
  if (!impl_) return std::nullopt;
  return impl_->poll();
}

// Reports only what an earlier look has stored; unlike `try_wait` it doesn't ask the system.
std::optional<ExitStatus> ChildProcess::status() const {
  if (!impl_) return std::nullopt;
  std::lock_guard lock(impl_->mu);
  return impl_->status;
}

asio::awaitable<Result<ExitStatus>> ChildProcess::wait() {
  if (!impl_) co_return Error("no child process");
  // This copy keeps the `Impl` alive across the suspensions below, even if the `ChildProcess` is
  // moved or destroyed meanwhile.
  auto impl = impl_;
  std::optional<asio::posix::stream_descriptor> pidfd;
  for (;;) {
    // The pidfd only wakes the coroutine; this call collects the status. It also comes first, so a
    // child that has already ended needs no pidfd.
    if (auto s = impl->poll()) co_return *s;
    if (!pidfd) {
      int fd = impl->open_pidfd();
      if (fd >= 0) pidfd.emplace(impl->executor, fd);
    }
    if (pidfd) {
      boost::system::error_code ec;
      auto op = pidfd->async_wait(asio::posix::descriptor_base::wait_read,
                                  asio::redirect_error(asio::use_awaitable, ec));
      co_await std::move(op);
      if (ec == asio::error::operation_aborted) {
        // Thrown, not returned, so that a cancelled wait isn't taken for a failure of the child.
        // `wait_for` cancels it this way when its timer wins.
        throw boost::system::system_error(ec);  // cancelled by the caller
      }
      if (ec) co_return os_error_from(ec);
    } else {
      // No pidfd (an old kernel): look again shortly.
      asio::steady_timer timer(impl->executor, std::chrono::milliseconds(5));
      auto op = timer.async_wait(asio::use_awaitable);
      co_await std::move(op);
    }
  }
}

// Races `wait` against a timer. An empty result means the child was still running at the limit; it
// is left running, and stopping it is up to the caller.
asio::awaitable<std::optional<ExitStatus>> ChildProcess::wait_for(std::chrono::nanoseconds limit) {
  if (!impl_) co_return std::nullopt;
  if (auto s = impl_->poll()) co_return *s;
  asio::steady_timer timer(impl_->executor);
  // `expires_after` adds the limit to the current time, which a huge value would overflow; 365
  // days is the cap.
  if (limit > std::chrono::hours(24 * 365)) limit = std::chrono::hours(24 * 365);
  timer.expires_after(limit);
  auto waiting = wait();
  auto expiry = timer.async_wait(asio::use_awaitable);
  auto both = std::move(waiting) || std::move(expiry);
  auto outcome = co_await std::move(both);
  if (outcome.index() == 0) {
    auto& r = std::get<0>(outcome);
    if (r.ok()) co_return r.value();
    co_return impl_->poll();
  }
  // One last look, so a child that ended just as the timer fired is still reported.
  co_return impl_->poll();
}

// The negative pid addresses the whole group, so the child's own children get the signal too.
// False when there is no child or the system refused the signal.
bool ChildProcess::signal_group(int sig) const {
  if (!impl_) return false;
  return ::kill(-impl_->pid, sig) == 0;
}

// Leaves the slot empty: the caller owns the pipe, and a second call returns nothing.
std::optional<PipeWriter> ChildProcess::take_stdin() {
  if (!impl_) return std::nullopt;
  return std::exchange(impl_->in, std::nullopt);
}
std::optional<PipeReader> ChildProcess::take_stdout() {
  if (!impl_) return std::nullopt;
  return std::exchange(impl_->out, std::nullopt);
}
std::optional<PipeReader> ChildProcess::take_stderr() {
  if (!impl_) return std::nullopt;
  return std::exchange(impl_->err, std::nullopt);
}

// Collects standard output, with one limit for reading and exit together. On expiry it kills the
// group and returns a default `CapturedRun`, not an error; output read so far is dropped. A child
// that can't be started is an error.
asio::awaitable<Result<CapturedRun>> run_captured(ChildCommand command, std::chrono::nanoseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  command.stdout_mode = Stdio::Pipe;
  // Nobody here would serve these pipes: a child could wait for input without end, or block once
  // its error pipe is full. Both become the null device.
  if (command.stdin_mode == Stdio::Pipe) command.stdin_mode = Stdio::Null;
  if (command.stderr_mode == Stdio::Pipe) command.stderr_mode = Stdio::Null;
  auto started = ChildProcess::spawn(ex, std::move(command));
  if (!started.ok()) co_return std::move(started).error();
  ChildProcess child = std::move(started).value();
  auto out = child.take_stdout();
  auto collected = std::make_shared<std::string>();
  auto reader = std::make_shared<PipeReader>(std::move(*out));
  auto drain = [](std::shared_ptr<PipeReader> r, std::shared_ptr<std::string> into) -> asio::awaitable<void> {
    char buf[8192];
    for (;;) {
      auto n = co_await r->read_some(buf, sizeof buf);
      if (!n.ok() || *n == 0) co_return;
      into->append(buf, *n);
    }
  };
  auto finish = [](ChildProcess& c, std::shared_ptr<PipeReader> r, std::shared_ptr<std::string> into,
                   decltype(drain) d) -> asio::awaitable<Result<ExitStatus>> {
    // Read to the end before waiting, as a child stuck on a full pipe doesn't exit. The end comes
    // only when every holder of the write end has closed it, so a grandchild that inherited it can
    // keep this going until the limit.
    auto reading = d(r, into);
    co_await std::move(reading);
    auto waiting = c.wait();
    auto st = co_await std::move(waiting);
    co_return st;
  };
  asio::steady_timer timer(ex, limit);
  auto running = finish(child, reader, collected, drain);
  auto expiry = timer.async_wait(asio::use_awaitable);
  auto both = std::move(running) || std::move(expiry);
  auto outcome = co_await std::move(both);
  CapturedRun run;
  // Index 0 means `finish` came before the timer.
  if (outcome.index() == 0 && std::get<0>(outcome).ok()) {
    run.status = std::get<0>(outcome).value();
    run.out = std::move(*collected);
    co_return run;
  }
  // Expired (or the wait failed): end the whole group and reap it.
  child.signal_group(SIGKILL);
  // Should the child still not be gone after 5 seconds, the destructor of `child` leaves it to the
  // background reaper.
  auto bounded = child.wait_for(std::chrono::seconds(5));
  co_await std::move(bounded);
  co_return run;
}

// Runs a command without touching its stream modes. An empty status means that it was killed at
// the limit.
asio::awaitable<Result<std::optional<ExitStatus>>> run_bounded(ChildCommand command,
                                                               std::chrono::nanoseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  auto started = ChildProcess::spawn(ex, std::move(command));
  if (!started.ok()) co_return std::move(started).error();
  ChildProcess child = std::move(started).value();
  auto waiting = child.wait_for(limit);
  auto status = co_await std::move(waiting);
  // The status of the killed child is reaped but not returned, so the caller can tell an expiry
  // from an exit.
  if (!status) {
    child.signal_group(SIGKILL);
    auto reap = child.wait_for(std::chrono::seconds(5));
    (void)co_await std::move(reap);
  }
  co_return status;
}

// Whole milliseconds, with trailing zeros cut: 5000 ms gives "5s", 1250 ms "1.25s".
std::string seconds_text(std::chrono::nanoseconds limit) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  std::string frac = std::to_string(ms % 1000);
  // Padded to three digits first: for 1050 ms the remainder "50" becomes "050", then "05", giving
  // "1.05s" and not "1.5s".
  frac = std::string(3 - frac.size(), '0') + frac;
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return std::to_string(ms / 1000) + "." + frac + "s";
}

EnvList current_environment() {
  EnvList out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // Split at the first "=", so "A=b=c" gives the name "A" and the value "b=c". Entries without
    // "=" or without a name are skipped; an empty value is kept.
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

}  // namespace atb::child
