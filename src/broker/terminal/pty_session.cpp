/*
 * Starts a program on the slave side of a pseudo-terminal, then writes to it, resizes it, watches
 * it and ends it. spawn_pty_session settles environment, path and folder before the fork, then
 * starts a parser thread and an I/O thread that share an inbox. Input travels as requests through
 * one queue to the I/O thread; output comes back through the parser and the screen to the
 * session's output channel. The child handle is guarded by child_mutex, and try_wait is what
 * records its exit status. Shutdown kills the session's processes first and reaps the leader last.
 */
#include "broker/terminal/pty_session.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "broker/terminal/pty_io.hpp"
#include "common/child_process.hpp"
#include "common/log.hpp"
#include "common/unicode.hpp"

extern char** environ;

namespace atb::terminal {

namespace {

// Takes the error number as an argument because a close in between may change errno. Number 2
// gives "No such file or directory (os error 2)".
Error os_error(int err) {
  return Error(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
}

// Resets the variable to -1, so a second call on it does nothing and cannot close a descriptor
// that has since been given the same number.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The flag is set in the same call as the copy, so a fork and exec on another thread cannot slip
// in between and inherit the descriptor.
int dup_cloexec(int fd) {
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

// Opens a master/slave pair, both close-on-exec, the slave sized.
Result<std::pair<int, int>> open_pty_pair(uint16_t rows, uint16_t cols) {
  // O_NOCTTY keeps the new terminal from becoming this process's own controlling terminal; the
  // child claims it later with TIOCSCTTY.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return os_error(errno);
  // The slave cannot be opened before the master has been unlocked, so this comes ahead of the
  // open below.
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    int err = errno;
    ::close(master);
    return os_error(err);
  }
  char name[128];
  // The _r form writes into a local buffer; ptsname would use one shared by all threads.
  if (::ptsname_r(master, name, sizeof name) != 0) {
    int err = errno;
    ::close(master);
    return os_error(err);
  }
  int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    int err = errno;
    ::close(master);
    return os_error(err);
  }
  struct winsize ws {};
  ws.ws_row = rows;
  ws.ws_col = cols;
  // The size is set before any child exists, so the program finds the right one the first time it
  // asks.
  if (::ioctl(master, TIOCSWINSZ, &ws) != 0) {
    int err = errno;
    ::close(master);
    ::close(slave);
    return os_error(err);
  }
  return std::pair<int, int>{master, slave};
}

// stat follows links, so a link to a program counts. The regular-file test is needed because a
// folder passes X_OK too when it may be entered.
bool is_executable_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The path comes back as given when nothing is there to resolve, or when its canonical form is not
// valid UTF-8.
std::string canonical_or_unchanged(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return path;
  std::string canonical(buf);
  if (!unicode::is_valid_utf8(canonical)) return path;
  return canonical;
}

// What /proc says of a process: its parent, its session, whether it is a
// zombie; nothing when it cannot be read.
struct ProcessStat {
  pid_t parent = 0;
  pid_t session = 0;
  bool zombie = false;
};

// The command name may itself hold spaces and parentheses, so the fields are counted from the last
// ")". In "42 (a (b) c) S 7 42 42 ..." that leaves " S 7 42 42 ...": state S, parent 7, group 42,
// session 42.
std::optional<ProcessStat> stat_of(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view stat(buf, static_cast<size_t>(n));
  // After the command's closing parenthesis: state, ppid, pgrp, session.
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  char state = 0;
  long ppid = 0, pgrp = 0, sid = 0;
  // sscanf needs a terminated string, which a view into the buffer does not give.
  std::string rest(stat.substr(close + 1));
  if (std::sscanf(rest.c_str(), " %c %ld %ld %ld", &state, &ppid, &pgrp, &sid) != 4) return std::nullopt;
  return ProcessStat{static_cast<pid_t>(ppid), static_cast<pid_t>(sid), state == 'Z'};
}

// Whether `pid` has exited (a zombie or gone): by then its own children
// have been handed to their new parent.
bool has_exited(pid_t pid) {
  auto st = stat_of(pid);
  // A process without a readable stat entry counts as gone, so a wait on it ends.
  return !st || st->zombie;
}

// The child leads its own session. Its process group is killed, then every
// process still in the session (the jobs of an interactive shell live in
// groups of their own) and every process handed to us as the subreaper (a
// daemon the program started in a session of its own, such as Codex's app
// server): rounds until none is left, each waiting (bounded) until the
// processes it killed have exited, so that their orphans have reached us
// for the next. Adopted processes are reaped here; the leader is left to
// the caller, which wants its exit status.
void end_session_processes(pid_t leader) {
  ::killpg(leader, SIGKILL);
  const pid_t self = ::getpid();
  const pid_t own_session = ::getsid(0);
  std::vector<pid_t> adopted;
  // The bound on rounds keeps a program that goes on starting processes from holding the caller
  // forever.
  for (int round = 0; round < 10; ++round) {
    std::vector<pid_t> killed;
    DIR* proc = ::opendir("/proc");
    if (!proc) break;
    while (dirent* entry = ::readdir(proc)) {
      char* end = nullptr;
      long pid = std::strtol(entry->d_name, &end, 10);
      // Drops names that are not wholly a number, such as "meminfo", and this process itself.
      if (pid <= 0 || *end != '\0' || pid == self) continue;
      auto st = stat_of(static_cast<pid_t>(pid));
      // The process may have ended since the folder entry was read.
      if (!st) continue;
      // The leader is kept out of the adopted list, because the reaping at the end would take the
      // exit status that try_wait needs. It is still killed below, through its session number,
      // which equals its pid.
      const bool ours = st->parent == self && st->session != own_session && pid != leader;
      if (ours && std::find(adopted.begin(), adopted.end(), pid) == adopted.end())
        adopted.push_back(static_cast<pid_t>(pid));
      // A zombie has nothing left to kill and must not keep the rounds going. If it was adopted it
      // is already on the list above and gets reaped.
      if (st->zombie || (st->session != leader && !ours)) continue;
      ::kill(static_cast<pid_t>(pid), SIGKILL);
      killed.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    // A round that found nothing alive to kill is the normal end.
    if (killed.empty()) break;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    // Zombies count as exited here: the killed children of this process are reaped only after the
    // rounds, so waiting for them to vanish would use up the full second each time.
    while (!std::all_of(killed.begin(), killed.end(), has_exited) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (pid_t pid : adopted) {
    pid_t r;
    // WNOHANG keeps this from blocking on a process that has not finished dying; only an
    // interrupted call is repeated.
    do {
      r = ::waitpid(pid, nullptr, WNOHANG);
    } while (r < 0 && errno == EINTR);
  }
}

enum class WaitOutcome { Exited, Running, Failed };

// Asks once, without blocking, and stores the result in the child, so the caller must hold
// child_mutex. Exit code 3 is stored as code 3 and signal 0; a death by SIGKILL as no code and
// signal 9.
WaitOutcome try_wait(PtyChild& child, std::string* error_text = nullptr) {
  // Once reaped, the pid may belong to another process, so the kernel is not asked again.
  if (child.reaped) return WaitOutcome::Exited;
  // waitpid takes zero and negative numbers as "any child" or a process group, so an unset pid of
  // -1 would reap a child that belongs to someone else.
  if (child.pid <= 0) {
    if (error_text) *error_text = "no child process";
    return WaitOutcome::Failed;
  }
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(child.pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return WaitOutcome::Running;
  if (r < 0) {
    if (error_text) *error_text = os_error(errno).to_string();
    return WaitOutcome::Failed;
  }
  child.reaped = true;
  ExitStatus st;
  if (WIFEXITED(status)) st.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) st.signal = WTERMSIG(status);
  child.status = st;
  return WaitOutcome::Exited;
}

// All that the child needs, built before the fork: afterwards the child may not allocate memory,
// so it only uses pointers into these strings.
struct SpawnPlan {
  std::string path;
  std::vector<std::string> argv;
  std::vector<std::string> envp;
  std::optional<std::string> cwd;
};

[[noreturn]] void report_exec_failure(int report_fd, int err) {
  // A write this small to a pipe is not split, so the parent reads either a whole number or
  // nothing.
  ssize_t ignored = ::write(report_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// Runs in the forked child: only async-signal-safe calls until exec.
[[noreturn]] void exec_child(int slave, int report_fd, char* const* argv, char* const* envp, const char* path,
                             const char* cwd) {
  auto fail = [report_fd](int err) { report_exec_failure(report_fd, err); };
  // setsid comes first: only a session leader without a terminal can take the slave as its
  // controlling terminal in the next step. It also makes the child's pid the session and group
  // number that end_session_processes looks for.
  if (::setsid() < 0) fail(errno);
  if (::ioctl(slave, TIOCSCTTY, 0) < 0) fail(errno);
  // dup2 leaves close-on-exec off on its copies, so 0, 1 and 2 outlive the exec although the slave
  // was opened with it.
  for (int fd = 0; fd < 3; ++fd) {
    if (::dup2(slave, fd) < 0) fail(errno);
  }
  // The agent gets its terminal and nothing of the worker's; the report pipe closes itself at exec.
  child::close_other_descriptors(report_fd);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  // Exec resets handlers by itself but lets ignored signals stay ignored, so each one is set back
  // to its default. The calls for SIGKILL and SIGSTOP fail, which does not matter here.
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  // The signal mask is also inherited through exec; without this the program would start with
  // whatever the forking thread had blocked.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // The folder changes before the exec, so a path that is still relative is looked up from the
  // child's folder.
  if (cwd && ::chdir(cwd) != 0) fail(errno);
  ::execve(path, argv, envp);
  // execve returns only when it failed.
  report_exec_failure(report_fd, errno);
}

// Starts the child on the slave side; reports a failed exec as the error it met.
Result<pid_t> start_child(int slave, const SpawnPlan& plan) {
  // These arrays point into the plan's strings, so the plan must stay unchanged until the fork;
  // the child then has its own copy of the memory.
  std::vector<char*> argv;
  for (const auto& a : plan.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : plan.envp) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int report[2];
  // Close-on-exec makes the pipe the signal of success: a working exec closes the child's write
  // end, and the parent reads end of file.
  if (::pipe2(report, O_CLOEXEC) != 0) return os_error(errno);
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return os_error(err);
  }
  if (pid == 0) {
    ::close(report[0]);
    exec_child(slave, report[1], argv.data(), envp.data(), plan.path.c_str(),
               plan.cwd ? plan.cwd->c_str() : nullptr);
  }
  ::close(report[1]);
  // The parent's write end has to be closed by now, or the read below would not end after a
  // successful exec.
  int child_err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // A full number means the child failed before or at the exec and is exiting, so it is reaped
  // here and its pid is not handed out. End of file means the program is running.
  if (n == static_cast<ssize_t>(sizeof child_err)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return os_error(child_err);
  }
  return pid;
}

// Keeps the inherited order and appends new names. Inherited A=1 and B=2 with the changes "B
// removed, C=3" give A=1 and C=3, besides TERM. path_out is left untouched when the result has no
// PATH.
std::vector<std::string> build_environment(const std::map<std::string, std::optional<std::string>>& changes,
                                           std::optional<std::string>& path_out,
                                           std::optional<std::string>& term_out) {
  std::map<std::string, std::string> env;
  std::vector<std::string> order;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string key(entry.substr(0, eq));
    // When a name occurs twice in the inherited environment, the first entry wins and the name
    // enters the order once.
    if (env.emplace(key, std::string(entry.substr(eq + 1))).second) order.push_back(key);
  }
  for (const auto& [key, value] : changes) {
    if (value) {
      if (env.find(key) == env.end()) order.push_back(key);
      env[key] = *value;
    } else {
      // The name stays in the order list; the last loop passes over names that the map no longer
      // holds.
      env.erase(key);
    }
  }
  auto path = env.find("PATH");
  if (path != env.end()) path_out = path->second;
  auto term = env.find("TERM");
  std::optional<std::string> inherited;
  if (term != env.end()) inherited = term->second;
  if (auto t = child_term_value(inherited); t) {
    if (env.find("TERM") == env.end()) order.push_back("TERM");
    env["TERM"] = *t;
  }
  term_out = env.count("TERM") ? std::optional<std::string>(env["TERM"]) : std::nullopt;
  std::vector<std::string> out;
  out.reserve(order.size());
  for (const auto& key : order) {
    auto it = env.find(key);
    if (it != env.end()) out.push_back(key + "=" + it->second);
  }
  return out;
}

}  // namespace

namespace detail {

void pty_write_drainer(Receiver<PtyWriteRequest> queue, int fd) {
  auto wakeup = IoWakeup::create();
  // The notifier holds its own share of the wakeup, so the descriptor stays open for as long as a
  // write can still ring it.
  if (wakeup) queue.set_notifier([wakeup] { wakeup->ring(); });
  pty_io_loop(fd, nullptr, std::move(queue), std::move(wakeup));
}

Result<void> queued_write(const Sender<PtyWriteRequest>& queue,
                          const std::shared_ptr<ChannelState<std::string>>& output, std::string_view bytes) {
  // Room for one message is enough: a request gets a single answer, so the writer need not wait
  // for this caller to fetch it.
  auto [ack_tx, ack_rx] = make_channel<Result<void>>(1);
  // While this write waits, output keeps being drained past the channel's capacity.
  if (output) output->begin_overflow();
  // Ends the overflow on each way out of the function, the error returns included, so that begin
  // and end stay paired.
  struct OverflowEnd {
    const std::shared_ptr<ChannelState<std::string>>& state;
    ~OverflowEnd() {
      if (state) state->end_overflow();
    }
  } overflow_end{output};

  if (!queue.send(PtyWriteRequest{std::string(bytes), std::move(ack_tx)})) {
    return Error("pty write queue is closed (drainer exited before enqueue)");
  }
  auto ack = ack_rx.recv();
  // The request was dropped without an answer, so the bytes may not have reached the terminal.
  if (!ack) return Error("pty write drainer exited before acknowledging queued write");
  if (!ack->ok()) return std::move(*ack).error().context("failed to write queued input to pty");
  return {};
}

}  // namespace detail

// An empty result means "keep what is inherited". "screen" gives nothing; a missing or blank
// value, invalid UTF-8, "dumb" and "DUMB" all give "xterm-256color".
std::optional<std::string> child_term_value(const std::optional<std::string>& inherited) {
  if (!inherited || !unicode::is_valid_utf8(*inherited) || unicode::is_blank(*inherited) ||
      unicode::equals_ignore_ascii_case(*inherited, "dumb")) {
    return std::string("xterm-256color");
  }
  return std::nullopt;
}

std::string resolve_pty_program(std::string_view program, const std::optional<std::string>& path_var) {
  std::string prog(program);
  bool is_path = prog.find('/') != std::string::npos || prog.find('\\') != std::string::npos ||
                 (!prog.empty() && prog.front() == '.');
  if (is_path) return canonical_or_unchanged(prog);
  if (prog.empty()) return prog;
  // A PATH that is set but empty is not replaced by the default folders: its one empty entry is
  // skipped and the name stays unresolved.
  std::string folders = path_var ? *path_var : std::string(kDefaultProgramSearchPath);
  size_t start = 0;
  // For "/a:/b" (5 characters) start runs 0, 3, 6: the last folder ends at the string's end, and 6
  // stops the loop.
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    std::string folder = folders.substr(start, end - start);
    // An empty entry would mean the current folder; a bare name never runs from there.
    if (!folder.empty()) {
      std::string candidate = folder.back() == '/' ? folder + prog : folder + "/" + prog;
      // A match that is not an executable regular file is passed over, and the search goes on in
      // the next folder.
      if (is_executable_file(candidate)) return canonical_or_unchanged(candidate);
    }
    start = end + 1;
  }
  return prog;
}

std::optional<std::string> pty_program_missing(std::string_view program, const std::optional<std::string>& path_var,
                                               const std::optional<std::string>& cwd) {
  std::string resolved = resolve_pty_program(program, path_var);
  const bool is_path = resolved.find('/') != std::string::npos || resolved.find('\\') != std::string::npos ||
                       (!resolved.empty() && resolved.front() == '.');
  // A bare name comes back bare only when no folder held it.
  if (!is_path) return "program not found: " + std::string(program);
  std::string where = resolved;
  // A path that is still relative is tested from the child's folder, since the child changes there
  // before the exec: "./run" with "/work" is looked up as "/work/./run".
  if (resolved.front() != '/' && cwd && !cwd->empty()) where = (std::filesystem::path(*cwd) / resolved).string();
  struct stat st {};
  // One that is there but cannot be run fails at its start, with the system's words.
  if (::stat(where.c_str(), &st) != 0 && errno == ENOENT) return "program not found: " + std::string(program);
  return std::nullopt;
}

// Dropping the sender lets the I/O thread's queue run out of senders, and dropping the receiver
// tells the parser that nobody takes output. The I/O thread reads and writes through its own copy
// of the master, so closing this one does not pull the descriptor from under it.
PtySession::~PtySession() {
  write_queue.reset();
  output.reset();
  close_fd(master_fd);
}

Result<std::unique_ptr<PtySession>> spawn_pty_session(std::string_view program,
                                                      const std::vector<std::string>& args, uint16_t rows,
                                                      uint16_t cols, const PtySpawnOptions& options) {
  // A size that is too large is cut down here, so 1200 rows become 1000, whereas
  // resize_pty_session refuses it.
  rows = std::min(rows, kMaxPtyDimension);
  cols = std::min(cols, kMaxPtyDimension);
  auto pair = open_pty_pair(rows, cols);
  if (!pair) return std::move(pair).error().context("failed to open pty");
  int master = pair->first;
  int slave = pair->second;
  auto release = [&] {
    close_fd(master);
    close_fd(slave);
  };

  SpawnPlan plan;
  std::optional<std::string> path_var;
  std::optional<std::string> term;
  plan.envp = build_environment(options.env, path_var, term);
  // The search uses PATH as the child will have it, after the requested changes, not this
  // process's own.
  plan.path = resolve_pty_program(program, path_var);
  if (options.cwd) {
    plan.cwd = options.cwd;
  } else {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr) {
      int err = errno;
      release();
      return os_error(err).context("failed to get current directory");
    }
    plan.cwd = std::string(buf);
  }
  // The resolved path is executed, but the program sees the name it was given:
  // tools that act on the name they were invoked by (links, busybox-style) need it.
  plan.argv.push_back(std::string(program));
  for (const auto& a : args) plan.argv.push_back(a);

  // A name without a slash that was not found must stop here: execve does not search PATH and
  // would take it from the child's current folder.
  if (plan.path.find('/') == std::string::npos && (plan.path.empty() || plan.path.front() != '.')) {
    release();
    return Error("program not found: " + plan.path).context("failed to spawn wrapped command");
  }
  // Whatever the program leaves behind in a session of its own (a daemon)
  // becomes our child when its parent goes, so that the end of the session
  // can find and end it too (end_session_processes).
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  auto child = start_child(slave, plan);
  if (!child) {
    release();
    return std::move(child).error().context("failed to spawn wrapped command");
  }

  auto session = std::make_unique<PtySession>();
  session->child.pid = *child;
  session->pid = static_cast<uint32_t>(*child);

  int flags = ::fcntl(master, F_GETFL);
  // The flag belongs to the open terminal side, which the copy made next shares, so the I/O
  // thread's descriptor does not block either. The child's slave side is not affected.
  if (flags >= 0) ::fcntl(master, F_SETFL, flags | O_NONBLOCK);
  int io_fd = dup_cloexec(master);
  if (io_fd < 0) {
    int err = errno;
    release();
    return os_error(err).context("failed to clone pty reader");
  }
  auto wakeup = detail::IoWakeup::create();
  if (!wakeup) {
    int err = errno;
    ::close(io_fd);
    release();
    return os_error(err).context("failed to take pty writer");
  }

  auto [queue_tx, queue_rx] = make_channel<PtyWriteRequest>(kWriteQueueCapacity);
  Sender<PtyWriteRequest> listener_queue = queue_tx;
  auto reply_sink = [listener_queue](std::string_view reply) {
    // Uses try_send so that a full queue costs this one reply instead of stalling whoever is
    // feeding the emulator.
    switch (listener_queue.try_send(PtyWriteRequest{std::string(reply), {}})) {
      case SendStatus::Sent:
        break;
      case SendStatus::Full:
        log::warn(kPtyListenerLogTarget, "pty write queue full; dropping terminal query response",
                  {log::field("depth", kWriteQueueCapacity)});
        break;
      case SendStatus::Closed:
        break;
    }
  };
  session->screen = std::make_shared<PtyScreen>(
      rows, cols, options.answer_queries ? TerminalEmulator::ReplySink(std::move(reply_sink)) : nullptr);
  // The I/O loop goes on until every sender is gone, so no extra copy is kept here beside the one
  // inside the reply sink.
  listener_queue.reset();
  auto [out_tx, out_rx] = make_channel<std::string>(kOutputChannelCapacity);
  session->output_state = out_rx.state();

  // Each write queued rings the I/O thread's poll.
  queue_rx.set_notifier([wakeup] { wakeup->ring(); });
  auto inbox = std::make_shared<detail::PtyInbox>();
  inbox->wakeup = wakeup;
  // The parser starts first because it is easy to stop: if the I/O thread then fails to start,
  // marking the inbox as ended is enough. In the other order a running I/O thread would be left
  // without a parser.
  try {
    std::thread(detail::pty_parse_loop, inbox, session->screen, std::move(out_tx)).detach();
  } catch (const std::exception& e) {
    ::close(io_fd);
    release();
    return Error(e.what()).context("failed to spawn thread");
  }
  try {
    std::thread(detail::pty_io_loop, io_fd, inbox, std::move(queue_rx), wakeup).detach();
  } catch (const std::exception& e) {
    {
      // The flag is set under the mutex, so the parser cannot miss it between checking the inbox
      // and going to sleep.
      std::lock_guard lock(inbox->mutex);
      inbox->ended = true;  // the parser ends with nothing to parse
    }
    inbox->ready.notify_one();
    ::close(io_fd);
    release();
    return Error(e.what()).context("failed to spawn thread");
  }

  // While this process held the slave open, the master would not see the output end when the
  // program and its children close theirs.
  close_fd(slave);
  // Set only after the last step that can fail. Until then master_fd is -1, so on an error the
  // release above closes the master and the session's destructor does not close it a second time.
  session->master_fd = master;
  session->write_queue = std::move(queue_tx);
  session->output = std::move(out_rx);
  return session;
}

// Waits without a time limit for the writer's answer; a caller that must keep going uses
// queue_pty_write.
Result<void> write_pty_queued(PtySession& session, std::string_view bytes) {
  return detail::queued_write(session.write_queue, session.output_state, bytes);
}

Result<Receiver<Result<void>>> queue_pty_write(PtySession& session, std::string_view bytes) {
  auto [ack_tx, ack_rx] = make_channel<Result<void>>(1);
  switch (session.write_queue.try_send(PtyWriteRequest{std::string(bytes), std::move(ack_tx)})) {
    case SendStatus::Sent:
      return std::move(ack_rx);
    case SendStatus::Full:
      return Error("pty write queue is full");
    case SendStatus::Closed:
    default:
      return Error("pty write queue is closed (drainer exited before enqueue)");
  }
}

bool pty_reads_keys(const PtySession& session) {
  // The master sees the settings the child made on its side.
  struct termios t {};
  // A closed session or unreadable settings count as "not reading keys".
  if (session.master_fd < 0 || ::tcgetattr(session.master_fd, &t) != 0) return false;
  return (t.c_lflag & ICANON) == 0;
}

bool pty_bracketed_paste(const PtySession& session) {
  std::lock_guard lock(session.screen->screen_mutex);
  return session.screen->bracketed_paste;
}

Result<void> resize_pty_session(PtySession& session, uint16_t rows, uint16_t cols) {
  if (rows > kMaxPtyDimension || cols > kMaxPtyDimension) {
    return Error("rows and cols must be <= " + std::to_string(kMaxPtyDimension))
        .context("failed to resize pty");
  }
  // With the parser held off, no output is fed to the emulator between the terminal's change of
  // size and the emulator's.
  std::lock_guard parser_lock(session.screen->parser_mutex);
  std::lock_guard screen_lock(session.screen->screen_mutex);
  struct winsize ws {};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (session.master_fd < 0) return Error("pty is closed").context("failed to resize pty");
  // The terminal is changed first, so when it refuses, the emulator keeps its old size and the two
  // still agree.
  if (::ioctl(session.master_fd, TIOCSWINSZ, &ws) != 0)
    return os_error(errno).context("failed to resize pty");
  session.screen->emulator.resize(rows, cols);
  return {};
}

bool pty_has_exited(PtySession& session) {
  // The flag is set once and stays set, so later calls need neither the lock nor the kernel.
  if (session.exited.load()) return true;
  uint32_t recorded = session.pid.value_or(0);
  std::unique_lock lock(session.child_mutex);
  std::string error;
  switch (try_wait(session.child, &error)) {
    case WaitOutcome::Exited:
      lock.unlock();
      log::info(kPtyLogTarget, "has_exited: try_wait returned Ok(Some) — child reaped",
                {log::field("pid", recorded)});
      session.exited.store(true);
      return true;
    // When the wait itself fails, no later call could learn more, so the session counts as ended;
    // the exit status then stays empty.
    case WaitOutcome::Failed:
      lock.unlock();
      log::info(kPtyLogTarget, "has_exited: try_wait returned Err — treating as exited",
                {log::field("pid", recorded), log::field("error", error)});
      session.exited.store(true);
      return true;
    case WaitOutcome::Running:
    default: {
      uint32_t current = session.child.pid > 0 ? static_cast<uint32_t>(session.child.pid) : recorded;
      lock.unlock();
      log::trace(kPtyLogTarget, "has_exited: child appears alive", {log::field("pid", current)});
      return false;
    }
  }
}

std::optional<ExitStatus> pty_exit_status(PtySession& session) {
  std::lock_guard lock(session.child_mutex);
  return session.child.status;
}

void shutdown_pty_session(PtySession& session) {
  // The lock is held through all the waiting below, so other users of the child handle can be held
  // up: in a bad case ten rounds of one second and then two seconds more.
  std::lock_guard lock(session.child_mutex);
  PtyChild& child = session.child;
  // What the program started goes with it, also when the program itself has
  // already ended: its process group and the job groups of its session.
  if (child.pid > 0) end_session_processes(child.pid);
  // The child's end is already on record, so only the processes it left behind had to be dealt
  // with.
  if (session.exited.load()) return;
  // A child that has not been reaped keeps its pid, so the signal cannot hit a different process.
  if (!child.reaped && child.pid > 0) ::kill(child.pid, SIGKILL);
  if (try_wait(child) == WaitOutcome::Running) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
      if (try_wait(child) != WaitOutcome::Running) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        log::warn(kPtyLogTarget, "shutdown: child did not exit within 2s after kill");
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // Set even when the wait above ran out, so pty_has_exited answers true from here on;
  // pty_exit_status has a value only if the child was reaped.
  session.exited.store(true);
}

// The pid is still reported after the child has ended, so it does not show that the process is
// alive.
std::optional<uint32_t> pty_child_pid(PtySession& session) {
  std::lock_guard lock(session.child_mutex);
  if (session.child.pid > 0) return static_cast<uint32_t>(session.child.pid);
  return session.pid;
}

std::string pty_screen_text(PtySession& session) {
  return with_screen(session, [](const TerminalEmulator& e) { return e.screen_text(); });
}

void note_pty_output(PtySession& session) {
  session.view_offset.store(0);
}

std::optional<ConsoleSize> read_console_size() {
  // Tries standard output, then input, then error, so the size is still found when some of them
  // are redirected. A terminal that reports zero rows or columns is passed over.
  for (int fd : {1, 0, 2}) {
    struct winsize ws {};
    if (::isatty(fd) && ::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
      return ConsoleSize{ws.ws_col, ws.ws_row};
    }
  }
  return std::nullopt;
}

// Ends at end of file, on a read error or when the receiver is gone. The last is noticed only
// after the next input arrives, because the read blocks.
void pump_console_input(Sender<std::string> sender, int fd) {
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!sender.send(std::string(buf, static_cast<size_t>(n)))) break;
  }
}

void watch_console_size(Sender<ConsoleResized> sender, std::function<std::optional<ConsoleSize>()> reader,
                        std::chrono::milliseconds interval) {
  // The first reading is only the baseline and is not announced.
  std::optional<ConsoleSize> last = reader();
  for (;;) {
    std::this_thread::sleep_for(interval);
    // Checked on each round, since without a change of size no send would reveal that the receiver
    // has gone.
    if (!sender.receiver_alive()) break;
    std::optional<ConsoleSize> now = reader();
    // Compares readings, not events: going from 80x24 to 100x30 sends one notice, while a change
    // undone within one interval sends none. Gaining or losing a terminal counts as a change too.
    if (now == last) continue;
    if (!sender.send(ConsoleResized{})) break;
    last = now;
  }
}

}  // namespace atb::terminal
