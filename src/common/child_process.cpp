// g++ 12 misreads the coroutine frame allocator of Asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "common/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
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

extern char** environ;

namespace atb::child {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

Error os_error(int err) {
  return Error(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
}

Error os_error_from(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return os_error(ec.value());
  return Error(ec.message());
}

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

std::optional<std::string> env_lookup(const EnvList& env, std::string_view name) {
  for (const auto& [k, v] : env)
    if (k == name) return v;
  return std::nullopt;
}

// The program's path: as given when it holds a "/", else the first
// executable file of that name in PATH.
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

ExitStatus status_from_wait(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) s.code = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) s.signal = WTERMSIG(st);
  return s;
}

// Kills what is left of a dropped child's group and reaps the child.
void reap_in_background(pid_t pid) {
  ::kill(-pid, SIGKILL);
  std::thread([pid] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

std::string ExitStatus::describe() const {
  if (code) return "exit status: " + std::to_string(*code);
  if (signal) return "signal: " + std::to_string(*signal);
  return "unknown exit status";
}

// ---- pipes ----

struct PipeReader::Impl {
  explicit Impl(asio::posix::stream_descriptor d) : desc(std::move(d)) {}
  asio::posix::stream_descriptor desc;
};
struct PipeWriter::Impl {
  explicit Impl(asio::posix::stream_descriptor d) : desc(std::move(d)) {}
  asio::posix::stream_descriptor desc;
};

PipeReader::PipeReader() = default;
PipeReader::PipeReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeReader::PipeReader(PipeReader&&) noexcept = default;
PipeReader& PipeReader::operator=(PipeReader&&) noexcept = default;
PipeReader::~PipeReader() = default;

asio::awaitable<Result<std::size_t>> PipeReader::read_some(char* buffer, std::size_t size) {
  if (!impl_ || !impl_->desc.is_open()) co_return Error("pipe is closed");
  boost::system::error_code ec;
  auto op =
      impl_->desc.async_read_some(asio::buffer(buffer, size), asio::redirect_error(asio::use_awaitable, ec));
  std::size_t n = co_await std::move(op);
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return os_error_from(ec);
  co_return n;
}
void PipeReader::close() {
  if (impl_) {
    boost::system::error_code ec;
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

asio::awaitable<Result<void>> PipeWriter::write_all(std::string_view bytes) {
  if (!impl_ || !impl_->desc.is_open()) co_return os_error(EPIPE);
  std::size_t done = 0;
  while (done < bytes.size()) {
    boost::system::error_code ec;
    auto op = impl_->desc.async_write_some(asio::buffer(bytes.data() + done, bytes.size() - done),
                                           asio::redirect_error(asio::use_awaitable, ec));
    std::size_t n = co_await std::move(op);
    if (ec) co_return os_error_from(ec);
    if (n == 0) co_return Error("failed to write whole buffer");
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
  std::mutex mu;
  std::optional<ExitStatus> status;
  std::optional<asio::posix::stream_descriptor> pidfd;
  std::optional<PipeWriter> in;
  std::optional<PipeReader> out;
  std::optional<PipeReader> err;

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

  ~Impl() {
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
  std::optional<std::string> path_var;
  if (command.env) {
    path_var = env_lookup(*command.env, "PATH");
  } else if (const char* p = std::getenv("PATH")) {
    path_var = std::string(p);
  }
  ATB_TRY(std::string program, resolve_program(command.program, path_var));

  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  auto make_pipe = [](Fd& r, Fd& w) -> Result<void> {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return os_error(errno);
    r = Fd(fds[0]);
    w = Fd(fds[1]);
    return ok();
  };
  if (command.stdin_mode == Stdio::Pipe) ATB_TRY_VOID(make_pipe(in_r, in_w));
  if (command.stdout_mode == Stdio::Pipe) ATB_TRY_VOID(make_pipe(out_r, out_w));
  if (command.stderr_mode == Stdio::Pipe) ATB_TRY_VOID(make_pipe(err_r, err_w));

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
  wire(command.stdin_mode, 0, in_r);
  wire(command.stdout_mode, 1, out_w);
  wire(command.stderr_mode, 2, err_w);
  std::string cwd_text;
  if (command.cwd) {
    cwd_text = command.cwd->string();
    posix_spawn_file_actions_addchdir_np(&actions, cwd_text.c_str());
  }

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_store;
  argv_store.reserve(command.args.size() + 1);
  argv_store.push_back(command.program);
  for (auto& a : command.args) argv_store.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_store;
  std::vector<char*> envp;
  char** envp_ptr = environ;
  if (command.env) {
    for (auto& [k, v] : *command.env) env_store.push_back(k + "=" + v);
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    envp_ptr = envp.data();
  }

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp_ptr);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return os_error(rc);
  in_r.reset();
  out_w.reset();
  err_w.reset();

  ChildProcess child;
  child.impl_ = std::make_shared<Impl>(executor, pid);
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    child.impl_->pidfd.emplace(executor, pidfd);
  }
  if (in_w.fd >= 0)
    child.impl_->in.emplace(
        std::make_unique<PipeWriter::Impl>(asio::posix::stream_descriptor(executor, in_w.release())));
  if (out_r.fd >= 0)
    child.impl_->out.emplace(
        std::make_unique<PipeReader::Impl>(asio::posix::stream_descriptor(executor, out_r.release())));
  if (err_r.fd >= 0)
    child.impl_->err.emplace(
        std::make_unique<PipeReader::Impl>(asio::posix::stream_descriptor(executor, err_r.release())));
  return child;
}

std::optional<std::uint32_t> ChildProcess::id() const {
  if (!impl_) return std::nullopt;
  std::lock_guard lock(impl_->mu);
  if (impl_->status) return std::nullopt;
  return static_cast<std::uint32_t>(impl_->pid);
}

std::optional<std::int32_t> ChildProcess::group() const {
  if (!impl_) return std::nullopt;
  return impl_->pid;
}

std::optional<ExitStatus> ChildProcess::try_wait() {
  if (!impl_) return std::nullopt;
  return impl_->poll();
}

std::optional<ExitStatus> ChildProcess::status() const {
  if (!impl_) return std::nullopt;
  std::lock_guard lock(impl_->mu);
  return impl_->status;
}

asio::awaitable<Result<ExitStatus>> ChildProcess::wait() {
  if (!impl_) co_return Error("no child process");
  auto impl = impl_;
  for (;;) {
    if (auto s = impl->poll()) co_return *s;
    if (impl->pidfd) {
      boost::system::error_code ec;
      auto op = impl->pidfd->async_wait(asio::posix::descriptor_base::wait_read,
                                        asio::redirect_error(asio::use_awaitable, ec));
      co_await std::move(op);
      if (ec == asio::error::operation_aborted) {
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

asio::awaitable<std::optional<ExitStatus>> ChildProcess::wait_for(std::chrono::nanoseconds limit) {
  if (!impl_) co_return std::nullopt;
  if (auto s = impl_->poll()) co_return *s;
  asio::steady_timer timer(impl_->executor);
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
  co_return impl_->poll();
}

bool ChildProcess::signal_group(int sig) const {
  if (!impl_) return false;
  return ::kill(-impl_->pid, sig) == 0;
}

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

asio::awaitable<Result<CapturedRun>> run_captured(ChildCommand command, std::chrono::nanoseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  command.stdout_mode = Stdio::Pipe;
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
  if (outcome.index() == 0 && std::get<0>(outcome).ok()) {
    run.status = std::get<0>(outcome).value();
    run.out = std::move(*collected);
    co_return run;
  }
  // Expired (or the wait failed): end the whole group and reap it.
  child.signal_group(SIGKILL);
  auto bounded = child.wait_for(std::chrono::seconds(5));
  co_await std::move(bounded);
  co_return run;
}

asio::awaitable<Result<std::optional<ExitStatus>>> run_bounded(ChildCommand command,
                                                               std::chrono::nanoseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  auto started = ChildProcess::spawn(ex, std::move(command));
  if (!started.ok()) co_return std::move(started).error();
  ChildProcess child = std::move(started).value();
  auto waiting = child.wait_for(limit);
  auto status = co_await std::move(waiting);
  if (!status) {
    child.signal_group(SIGKILL);
    auto reap = child.wait_for(std::chrono::seconds(5));
    (void)co_await std::move(reap);
  }
  co_return status;
}

std::string seconds_text(std::chrono::nanoseconds limit) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  std::string frac = std::to_string(ms % 1000);
  frac = std::string(3 - frac.size(), '0') + frac;
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return std::to_string(ms / 1000) + "." + frac + "s";
}

EnvList current_environment() {
  EnvList out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

}  // namespace atb::child
