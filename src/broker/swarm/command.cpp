/*
 * Carries out one swarm run: checks the arguments, starts a child broker, runs the team phase
 * through it, releases the spawned workers, stops the child and builds the report. A stop signal
 * is remembered and passed on to the child's waits, so control still comes back through the
 * clean-up before the process ends with the signal's status. Errors of the team phase are likewise
 * held until the clean-up is done. When the project folder already has a broker, the child runs in
 * a temporary folder that is removed afterwards.
 */
#include "broker/swarm/command.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "broker/app/modes.hpp"
#include "broker/headless/stop_signals.hpp"
#include "broker/protocol/record_utils.hpp"
#include "broker/swarm/child_broker.hpp"
#include "broker/swarm/pattern_run.hpp"
#include "broker/swarm/patterns.hpp"
#include "broker/swarm/report.hpp"
#include "common/child_process.hpp"
#include "common/platform.hpp"
#include "common/unicode.hpp"

namespace atb::swarm {

namespace fs = std::filesystem;

namespace {

// Flushed at once, so progress shows while the run is still waiting and nothing is left in the
// buffer when the process ends through _Exit.
void say(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Whole milliseconds or seconds since the Unix epoch; 0 before it.
std::uint64_t since_epoch(bool millis) {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  // Without this a negative count would turn into a huge unsigned number.
  if (d.count() < 0) return 0;
  return millis ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count())
                : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// start + secs, held at the clock's last instant instead of overflowing.
SwarmClock::time_point deadline_after(SwarmClock::time_point start, std::uint64_t secs) {
  // Compares whole seconds before adding, so the sum below cannot overflow: with 100 seconds of
  // room, 99 is added as it is and 100 already gives the last instant.
  auto room = std::chrono::duration_cast<std::chrono::seconds>(SwarmClock::time_point::max() - start).count();
  if (secs >= static_cast<std::uint64_t>(room)) return SwarmClock::time_point::max();
  return start + std::chrono::seconds(secs);
}

// Ctrl-C, SIGTERM and SIGHUP during a run: the first one is kept and stops
// the waits on the child broker, so what was spawned is released and the
// child stopped before swarm ends with the signal's status.
class RunStop {
 public:
  RunStop() {
    headless::install_stop_signals();
    // The handler keeps a pointer to this object, which is why copying is deleted and the
    // destructor disarms it.
    headless::arm_stop_signals([this](int sig) {
      std::lock_guard lock(mutex_);
      int none = 0;
      // Swaps only when the value is still 0, so the first signal wins: 2 followed by 15 stays 2.
      signal_.compare_exchange_strong(none, sig);
      // Empty until a child has been started far enough to hand over its interrupter.
      if (interrupt_) interrupt_();
    });
  }
  ~RunStop() { headless::disarm_stop_signals(); }
  RunStop(const RunStop&) = delete;
  RunStop& operator=(const RunStop&) = delete;

  // The broker's waits to end should a signal come (or one that came already).
  void watch(std::function<void()> interrupt) {
    // The handler takes the same lock, so a signal is either seen here or finds the new
    // interrupter; none falls between. A second start replaces the first child's interrupter. The
    // function passed must be callable, as it may be called right away.
    std::lock_guard lock(mutex_);
    interrupt_ = std::move(interrupt);
    if (signal_.load() != 0) interrupt_();
  }
  int signal() const { return signal_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<int> signal_{0};
  std::function<void()> interrupt_;
};

// After the clean-up: the usual status of a process ended by `sig`.
[[noreturn]] void end_by_signal(int sig, std::size_t released) {
  say(fmt::format("[swarm] stopped by {}; released {} worker(s)\n", child::signal_name(sig), released));
  // _Exit flushes no streams and runs no destructors, so callers must have finished their
  // clean-up, temporary folder included. Signal 2 gives status 130, signal 15 gives 143.
  std::fflush(stdout);
  std::_Exit(128 + sig);
}

}  // namespace

Result<fs::path> resolve_project_dir(const std::optional<std::string>& folder) {
  fs::path path;
  std::error_code ec;
  if (folder) {
    path = *folder;
  } else {
    path = fs::current_path(ec);
    if (ec) return Error(ec.message()).context("failed to resolve current directory");
  }
  // Resolves links and relative parts, and fails if the path does not exist.
  fs::path canonical = fs::canonical(path, ec);
  if (ec)
    return Error(ec.message()).context(fmt::format("failed to resolve project directory {}", path.string()));
  return canonical;
}

// Works on the message text because the child's own complaint arrives that way: when it exits
// before greeting, its last error line, or else its last line on standard error, is put into the
// start error.
bool project_broker_busy(const Error& error) {
  std::string text = unicode::to_ascii_lower(error.message());
  return text.find("another broker instance is already running in this directory") != std::string::npos ||
         text.find("broker lock") != std::string::npos;
}

Result<fs::path> temp_runtime_dir_name() {
  fs::path folder = fs::temp_directory_path() /
                    fmt::format("agent-trellan-swarm-{}-{}", platform::process_id(), since_epoch(true));
  std::error_code ec;
  // Also creates the folder, despite the name; one that already exists is no error.
  fs::create_directories(folder, ec);
  if (ec)
    return Error(ec.message()).context(fmt::format("failed to create runtime directory {}", folder.string()));
  return folder;
}

Result<void> run_swarm(const cli::SwarmArgs& args) {
  if (args.list) {
    print_pattern_list();
    return ok();
  }
  if (args.teams == 0) return Error("--teams must be at least 1");
  if (!args.task || unicode::is_blank(*args.task)) return Error("--task is required unless --list is used");
  ATB_TRY(std::uint64_t timeout_secs, parse_swarm_timeout(args.timeout));
  ATB_TRY(std::string pattern, parse_swarm_pattern(args.pattern));
  ATB_TRY(fs::path project_dir, resolve_project_dir(args.project_dir));
  fs::path runtime_dir = project_dir;
  if (args.broker_runtime_dir) {
    runtime_dir = *args.broker_runtime_dir;
    // The child is started with this folder as its working directory, so it has to exist by then.
    std::error_code ec;
    fs::create_directories(runtime_dir, ec);
    if (ec)
      return Error(ec.message()).context(protocol::context::failed_create_runtime_dir(runtime_dir.string()));
  }
  const std::string run_id = fmt::format("{}-{}", platform::process_id(), since_epoch(false));
  const std::vector<std::string> names = swarm_worker_names(pattern, args.teams, run_id);

  say(fmt::format("[swarm] pattern={} teams={} timeout={}s cli={}\n", pattern, args.teams, timeout_secs,
                  args.cli));
  say("[swarm] starting broker...\n");
  // Set up before the child starts, so that a signal during the greeting is caught too.
  RunStop stop;
  auto watch = [&stop](std::function<void()> interrupt) { stop.watch(std::move(interrupt)); };
  std::optional<fs::path> temp_dir;
  auto started = ChildBroker::start(args.broker_bin, args.broker_name, args.channels, runtime_dir, watch);
  // Stopped while the child greets: it is gone already, nothing was spawned.
  if (int sig = stop.signal(); sig && !started.ok()) end_by_signal(sig, 0);
  if (!started.ok()) {
    // A runtime folder the user chose is never swapped for a temporary one; its error is returned
    // as it is.
    if (args.broker_runtime_dir || !project_broker_busy(started.error())) return std::move(started).error();
    ATB_TRY(fs::path temp, temp_runtime_dir_name());
    temp_dir = temp;
    say(fmt::format("[swarm] project broker runtime is busy; using temporary runtime at {}\n",
                    temp.string()));
    started = ChildBroker::start(args.broker_bin, args.broker_name, args.channels, temp, watch);
    if (!started.ok()) {
      // Removed before the signal check, because end_by_signal does not return.
      std::error_code ec;
      fs::remove_all(temp, ec);
      if (int sig = stop.signal()) end_by_signal(sig, 0);
      return std::move(started).error();
    }
  }
  ChildBroker broker = std::move(started).value();

  say("[swarm] broker ready\n");
  const auto started_at = std::chrono::system_clock::now();
  const auto start = SwarmClock::now();
  // The deadline counts from here, so the time the broker took to start is not charged to the
  // teams. Workers get the project folder even when the broker runs elsewhere.
  TeamPhaseInput input{pattern,  *args.task,  names,
                       args.cli, project_dir, deadline_after(start, timeout_secs)};
  std::vector<std::string> spawned;
  // The result is not looked at until the clean-up is over, since a failed phase may leave workers
  // in the spawned list.
  auto phase = run_team_phase(input, broker, spawned);

  say("[swarm] cleaning up workers...\n");
  std::size_t released_count = 0;
  // One failed release is only a warning, so the rest still get theirs. After a signal, all
  // releases and the shutdown share a single 3 second limit for answers.
  for (const auto& name : spawned) {
    auto released = broker.release_agent(name);
    if (released.ok())
      ++released_count;
    else
      say(fmt::format("[swarm] warning: failed to release {}: {}\n", name, released.error().message()));
  }
  // Needed on every path from here, as destroying the broker object leaves the process running. It
  // also comes before the temporary folder, the child's working directory, is removed.
  broker.stop();
  if (temp_dir) {
    std::error_code ec;
    fs::remove_all(*temp_dir, ec);
  }
  // Checked before the phase's error, so an interrupted run ends with the signal's status.
  if (int sig = stop.signal()) end_by_signal(sig, released_count);
  const auto finished_at = std::chrono::system_clock::now();
  if (!phase.ok()) return std::move(phase).error();

  TeamPhaseOutcome outcome = std::move(phase).value();
  double secs = std::chrono::duration<double>(SwarmClock::now() - start).count();
  say(fmt::format("[swarm] done in {:.1f}s \u2014 {} completed, {} timed out{}\n", secs,
                  outcome.results.size(), outcome.timed_out.size(),
                  outcome.failed.empty() ? "" : fmt::format(", {} failed", outcome.failed.size())));
  SwarmRunOutcome report{pattern,           {outcome.results.begin(), outcome.results.end()},
                         outcome.timed_out, static_cast<std::uint64_t>(names.size()),
                         timeout_secs,      {}};
  // Walks the names so that failures are reported in worker order.
  for (const auto& name : names)
    if (auto it = outcome.failed.find(name); it != outcome.failed.end())
      report.failed.emplace_back(name, it->second);
  ATB_TRY_VOID(build_swarm_report(report, run_id, started_at, finished_at));
  // A run whose teams all failed is no success, even with its report printed.
  if (report.results.empty() && !report.failed.empty())
    return Error(fmt::format("no team produced a result; {} team(s) failed: {}", report.failed.size(),
                             report.failed.front().second.message));
  // Reached with at least one result, or with no failures: two results and one failure is a
  // success, no results and three failures is not.
  return ok();
}

}  // namespace atb::swarm

namespace atb::app {

Result<void> run_swarm(cli::SwarmArgs args) {
  return swarm::run_swarm(args);
}

}  // namespace atb::app
