// Whole-process measurements of `wrap` in a terminal against the in-process
// service fake: output throughput against the same flood in a plain pty
// (goal >= 0.5), CPU of a quiet session with its stream open over 10 s (goal
// <= 1% of a core), CPU per 1,000 typed and echoed messages, and resident
// memory (goal <= 16 MiB). Looks for the program and the echo agent beside the
// benchmark's build folder (or ATB_BINARY / ATB_FAKE_ECHO_AGENT);
// ATB_BENCH_INJECTIONS changes the number of messages (default 100; the CPU is
// scaled to 1,000).
#ifdef ATB_BENCH_HAS_FAKES

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "alternating_rounds.hpp"
#include "process_probe.hpp"
#include "fakes/fake_service_model.hpp"
#include "fakes/fake_vossmere.hpp"

// Runs the wrapped program as a child process on its own pty and measures it from outside, through
// bytes seen at the pty master and process figures read by pid. WrapBench prepares the service
// fake, a scratch folder and the environment; its start() hands these to PtyProcess, whose reader
// thread keeps the master drained so that the child does not stall on a full pty. The benchmark
// thread follows progress by polling the atomics that thread fills, and the stderr and input log
// files in the scratch folder. Process figures must be read before end(), which reaps the child
// and forgets its pid.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Both the amount `head` lets through and the count flood_seconds() waits for, so the two stay in
// step.
constexpr long kFloodBytes = 64L * 1024 * 1024;

// A path from the environment is returned as it stands. Otherwise `rel` is resolved from the
// executable's folder, not the current one: /b/bench with ../tests/x gives /b/tests/x.
std::string beside(const char* env, const std::string& rel) {
  if (const char* v = std::getenv(env)) return v;
  auto exe = fs::read_symlink("/proc/self/exe").parent_path();
  return (exe / rel).lexically_normal().string();
}

// `yes` never ends by itself; `head -c` cuts the flood at an exact byte count and the closed pipe
// then stops `yes`.
std::string flood_command() {
  return "yes 'The quick brown fox jumps over the lazy dog 0123456789 abcdefghij' | head -c " +
         std::to_string(kFloodBytes);
}

// A file that does not exist yet reads as an empty string, so callers can poll for it from the
// moment the process starts.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A process on a fresh pty whose master is drained by a thread.
struct PtyProcess {
  // Set back to -1 once the child is reaped, so a number the system may have given to another
  // process is never signalled.
  pid_t pid = -1;
  int master = -1;
  // Written by the reader thread and polled by the benchmark thread, hence atomic.
  std::atomic<std::size_t> received{0};
  std::atomic<bool> stop{false};
  std::atomic<Clock::rep> first_byte{0};  // when the first byte arrived
  std::thread reader;

  // argv[0] must be a path, since execve does not search PATH. An empty `cwd` or `stderr_path`
  // leaves the folder unchanged, or stderr on the pty.
  PtyProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& cwd, const std::string& stderr_path) {
    winsize ws{24, 80, 0, 0};
    pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid < 0) std::abort();
    if (pid == 0) {
      if (!stderr_path.empty()) {
        int fd = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // forkpty has already put stderr on the pty; moving it to the file keeps log lines out of
        // the counted output and lets wait_ready() read them.
        if (fd >= 0) ::dup2(fd, 2);
      }
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
      // The pointers borrow from the strings in argv and env, and execve needs a null pointer at
      // the end of both arrays.
      std::vector<char*> a, e;
      for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
      a.push_back(nullptr);
      for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
      e.push_back(nullptr);
      ::execve(a[0], a.data(), e.data());
      ::_exit(127);
    }
    reader = std::thread([this] {
      char buf[65536];
      while (!stop) {
        pollfd p{master, POLLIN, 0};
        // The 50 ms timeout lets the loop look at `stop` even when the child is silent; a plain
        // blocking read could keep the destructor's join waiting.
        if (::poll(&p, 1, 50) <= 0) continue;
        ssize_t n = ::read(master, buf, sizeof buf);
        // On Linux, reading the master fails once the last holder of the terminal side has gone,
        // so an ended child also ends the thread.
        if (n <= 0) break;
        // The time is stored before `received` grows, so whoever sees a non-zero count also finds
        // the time of the first byte.
        if (received == 0) first_byte = Clock::now().time_since_epoch().count();
        received += static_cast<std::size_t>(n);
      }
    });
  }
  // The order matters: the child goes first, then the reader is joined, and only then is the
  // master closed, because the thread still polls that descriptor.
  ~PtyProcess() {
    end(SIGKILL);
    stop = true;
    if (reader.joinable()) reader.join();
    ::close(master);
  }
  // Sends `sig` unless it has ended, then reaps it.
  void end(int sig) {
    // Makes a second call harmless, such as the destructor's after an explicit end(). Without it,
    // kill(-1) would signal every process this user may signal.
    if (pid <= 0) return;
    ::kill(pid, sig);
    int st = 0;
    ::waitpid(pid, &st, 0);
    pid = -1;
  }
  bool wait_exit(std::chrono::seconds limit) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  double cpu_seconds() const { return atb_bench::process_cpu_seconds(pid); }
  double rss_mib() const { return static_cast<double>(atb_bench::resident_kib(pid)) / 1024.0; }
};

// The service fake with one workspace, a folder with home, project and the
// echo agent linked as `codex`, and the environment wrap reads.
struct WrapBench {
  // Declaration order is construction order here: the model is built on the fake, and the
  // workspace comes from the model.
  atb_test::FakeVossmere fake;
  atb_test::FakeServiceModel model{fake};
  atb_test::FakeWorkspaceInfo workspace = model.add_workspace(std::string("bench"));
  std::string dir;

  WrapBench() {
    char tmpl[] = "/tmp/atb-wrap-bench-XXXXXX";
    // mkdtemp writes the chosen name into its argument, so the template has to be a writable
    // array.
    dir = ::mkdtemp(tmpl);
    for (const char* sub : {"home", "project", "bin"}) fs::create_directories(dir + "/" + sub);
    fs::create_symlink(beside("ATB_FAKE_ECHO_AGENT", "../tests/fake-echo-agent"), dir + "/bin/codex");
  }
  ~WrapBench() {
    // The logs have to be copied out before the folder is removed. The error_code overloads keep a
    // missing file from throwing out of the destructor.
    if (std::getenv("ATB_BENCH_LOG")) {
      std::error_code kept;
      fs::copy_file(stderr_path(), "/tmp/atb-wrap-bench-stderr.txt", fs::copy_options::overwrite_existing,
                    kept);
      fs::copy_file(input_log(), "/tmp/atb-wrap-bench-input.txt", fs::copy_options::overwrite_existing, kept);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Starts from the caller's environment and goes through a map, so a value set here replaces the
  // inherited one instead of standing beside it as a duplicate.
  std::vector<std::string> env() const {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      // Splits at the first equals sign only, so A=b=c becomes A with the value b=c.
      auto eq = kv.find('=');
      if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const char* n : {"TRELLAN_AGENT_NAME", "TRELLAN_CHANNELS", "TRELLAN_DEFAULT_WORKSPACE",
                          "TRELLAN_BASE_URL", "TRELLAN_AGENT_TOKEN", "RUST_LOG", "LOCALAPPDATA"})
      vars.erase(n);
    vars["HOME"] = dir + "/home";
    vars["XDG_DATA_HOME"] = dir + "/home/.local/share";
    // The scratch bin folder comes first so that `codex` finds the linked echo agent before an
    // installed one; the rest of PATH stays for `sh`, `yes` and `head`.
    vars["PATH"] = dir + "/bin:" + vars["PATH"];
    vars["VOSSMERE_BASE_URL"] = fake.base_url();
    vars["TRELLAN_API_KEY"] = workspace.api_key;
    vars["TRELLAN_WORKSPACES_JSON"] =
        nlohmann::json::array({{{"workspace_id", workspace.workspace_id}, {"api_key", workspace.api_key}}})
            .dump();
    // ATB_BENCH_LOG=1 keeps wrap's debug log in its stderr file, for a look at a slow run.
    // Warnings are kept, so that a message given up is counted.
    vars["AGENT_TRELLAN_BROKER_LOG"] = "stderr";
    vars["RUST_LOG"] = std::getenv("ATB_BENCH_LOG") ? "debug" : "warn";
    vars["AGENT_TRELLAN_TELEMETRY_DISABLED"] = "1";
    vars["FAKE_INPUT_LOG"] = input_log();
    std::vector<std::string> out;
    for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
    return out;
  }
  std::string input_log() const { return dir + "/input.log"; }
  std::string stderr_path() const { return dir + "/stderr.txt"; }
  // Each start truncates the same stderr file. The process is held by pointer because its reader
  // thread captures `this`, so the object must not move.
  std::unique_ptr<PtyProcess> start(const std::vector<std::string>& agent) {
    std::vector<std::string> argv = {atb_bench::broker_binary(), "wrap"};
    argv.insert(argv.end(), agent.begin(), agent.end());
    return std::make_unique<PtyProcess>(argv, env(), dir + "/project", stderr_path());
  }
  bool wait_ready(std::chrono::seconds limit = 30s) const {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (read_file(stderr_path()).find("[agent-trellan] ready\n") != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

// Seconds from the first byte of the flood at the master to its last; the
// start-up before the agent writes is not counted.
double flood_seconds(PtyProcess& p, std::chrono::seconds limit) {
  // At the limit the wait ends and the time elapsed so far is returned, with no separate sign of a
  // timeout. Polling adds about a millisecond to a complete flood.
  auto deadline = Clock::now() + limit;
  while (p.received < static_cast<std::size_t>(kFloodBytes) && Clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  auto first = Clock::time_point(Clock::duration(p.first_byte.load()));
  return std::chrono::duration<double>(Clock::now() - first).count();
}

// Wrap against the flood in a plain pty, in alternating rounds.
void BM_WrapOutputThroughput(benchmark::State& state) {
  const int rounds = std::getenv("ATB_BENCH_ROUNDS") ? std::atoi(std::getenv("ATB_BENCH_ROUNDS")) : 3;
  for (auto _ : state) {
    double wrapped = 0, raw = 0;
    atb_bench::RoundRatios ratios = atb_bench::alternate_rounds(
        rounds,
        [&] {
          // Every round gets a new fake, folder and process. `wrap` is declared after `bench`, so
          // the process is gone before its folder and service are.
          WrapBench bench;
          auto wrap = bench.start({"sh", "-c", flood_command()});
          double secs = flood_seconds(*wrap, 300s);
          wrap->end(SIGTERM);
          wrapped += secs / rounds;
          // A rate, not a time, so higher is better: 0.5 s wrapped gives 2, 0.25 s plain gives 4,
          // and wrap/plain is 0.5, just at the goal.
          return secs > 0 ? 1.0 / secs : 0.0;
        },
        [&] {
          PtyProcess plain({"/bin/sh", "-c", flood_command()}, {"PATH=/usr/bin:/bin"}, "", "");
          double secs = flood_seconds(plain, 300s);
          raw += secs / rounds;
          return secs > 0 ? 1.0 / secs : 0.0;
        });
    double mib = static_cast<double>(kFloodBytes) / (1024.0 * 1024.0);
    // Size over mean time, not a mean of the rounds' rates: 64 MiB at a mean of 0.5 s reports 128
    // MiB/s.
    state.counters["wrap_MiB_per_s"] = mib / wrapped;
    state.counters["plain_MiB_per_s"] = mib / raw;
    ratios.report(state, "ratio");
    std::printf(
        "wrap: %.1f MiB in %.3f s; plain pty: %.3f s (means); median ratio wrap/plain of %zu rounds %.2f "
        "[%.2f..%.2f] (goal >= 0.5)\n",
        mib, wrapped, raw, ratios.ratios.size(), ratios.median(), ratios.lowest(), ratios.highest());
  }
}
// One iteration, as the body runs its own rounds; real time, because the work happens in other
// processes.
BENCHMARK(BM_WrapOutputThroughput)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One wrap process serves both phases, quiet first, so the quiet memory figure is taken before any
// message has passed through.
void BM_WrapQuietAndInjections(benchmark::State& state) {
  long count = std::getenv("ATB_BENCH_INJECTIONS") ? std::atol(std::getenv("ATB_BENCH_INJECTIONS")) : 100;
  for (auto _ : state) {
    WrapBench bench;
    auto wrap = bench.start({"codex"});
    if (!bench.wait_ready()) {
      state.SkipWithError("wrap did not become ready");
      return;
    }
    // Quiet: the agent prints nothing, the stream stays open.
    std::this_thread::sleep_for(1s);
    // Taken after a second's pause, so that CPU spent on start-up stays out of the quiet figure.
    double cpu0 = wrap->cpu_seconds();
    std::this_thread::sleep_for(10s);
    double quiet = wrap->cpu_seconds() - cpu0;
    double quiet_rss = wrap->rss_mib();
    // CPU seconds over the 10 s window: 0.05 s gives 0.5 percent of one core.
    state.counters["quiet_cpu_percent"] = quiet / 10.0 * 100.0;
    state.counters["quiet_rss_MiB"] = quiet_rss;
    std::printf("quiet 10 s: %.3f s CPU (%.2f%% of a core, goal <= 1%%), %.1f MiB resident (goal <= 16)\n",
                quiet, quiet / 10.0 * 100.0, quiet_rss);

    double cpu1 = wrap->cpu_seconds();
    auto t0 = Clock::now();
    // The whole burst at once, as a busy channel delivers it.
    auto typed_now = [&] {
      auto log = read_file(bench.input_log());
      // Carriage returns in the agent's input log stand for typed messages, one each.
      return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\r'));
    };
    std::size_t typed = 0;
    // A minute plus one second per message, so the default 100 messages get 160 s, counted from
    // before the first push.
    auto deadline = Clock::now() + std::chrono::seconds(60 + count);
    for (long i = 0; i < count; ++i) {
      nlohmann::json event = {{"type", "message.created"},
                              {"channel", "general"},
                              {"text", "bench message " + std::to_string(i)},
                              {"from", "alice"},
                              {"event_id", "ev-" + std::to_string(i)}};
      // A push that returns 0 is repeated, since an event dropped here would leave `typed` short
      // of `count` until the deadline.
      while (bench.model.push_to_workspace(bench.workspace.workspace_id, event.dump()) == 0)
        std::this_thread::sleep_for(1ms);
    }
    while (Clock::now() < deadline && (typed = typed_now()) < static_cast<std::size_t>(count))
      std::this_thread::sleep_for(20ms);
    // The last echo has its 5 s to be seen.
    std::this_thread::sleep_for(500ms);
    // Counted again, because after a timeout more messages may have been typed during the pause.
    typed = typed_now();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu = wrap->cpu_seconds() - cpu1;
    double busy_rss = wrap->rss_mib();
    auto err = read_file(bench.stderr_path());
    std::size_t given_up = 0;
    // Each search resumes one character past the last match, so every occurrence in the log adds
    // one.
    for (auto at = err.find("verification failed"); at != std::string::npos;
         at = err.find("verification failed", at + 1))
      ++given_up;
    state.counters["typed"] = static_cast<double>(typed);
    state.counters["given_up"] = static_cast<double>(given_up);
    std::printf("burst of %ld at once: %zu typed, %zu given up unverified\n", count, typed, given_up);
    // Scaled by what was really typed, not by what was sent: 0.3 s for 100 typed gives 3 s per
    // 1,000. With none typed it reports 0 instead of dividing by zero.
    state.counters["cpu_s_per_1000"] = typed ? cpu / static_cast<double>(typed) * 1000.0 : 0;
    state.counters["busy_rss_MiB"] = busy_rss;
    std::printf("%zu of %ld messages typed in %.1f s: %.3f s CPU, %.3f s per 1,000; %.1f MiB resident\n",
                typed, count, secs, cpu, typed ? cpu / static_cast<double>(typed) * 1000.0 : 0.0, busy_rss);
    wrap->end(SIGTERM);
  }
}
BENCHMARK(BM_WrapQuietAndInjections)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

#endif
