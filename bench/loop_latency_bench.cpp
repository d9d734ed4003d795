// Latency of GET /api/status on a whole persistent broker (`init --persist`
// against `fake-vossmere --service`, agents run by the fake echo agent in pty
// workers) while something goes wrong, beside the same broker with nothing
// wrong (measured first, with the agent already running):
//   stopped_worker   the agent's worker is stopped (SIGSTOP) and six 30 KB
//                    messages are sent to it
//   backlog          150 messages of 200 kB queued for one agent are flushed
//                    to it and drain, so the pending file is tens of megabytes
//   stopped_release  the agent is released (DELETE) while its worker is stopped
//   held_remote_send three sends to a name no local agent has, the service
//                    holding its direct-message route
//   held_dm_lookup   a direct message whose participants the service holds
//   held_spawn       a spawn whose pre-registration the service holds
//   silent_codex     a Codex spawn whose app server never answers
// Each window is a fixed number of requests sent at a fixed pace whether or
// not the earlier ones have been answered, as a polling dashboard sends them,
// so a loop that stalls delays every request that arrives during the stall.
// A request unanswered after 5 s counts as 5 s (and as timed out). Goals,
// printed as a pass/fail line per case: the worst answer within one
// maintenance tick (500 ms), and p99 within 2x the no-fault p99 + 10 ms.
// Each case starts and ends its own broker; run them by hand:
//   build/bench/benchmarks --benchmark_filter=LoopLatency

#include <benchmark/benchmark.h>

// The broker fixtures come with the test equipment.
#ifdef ATB_BENCH_HAS_FAKES

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/broker/polling.hpp"
#include "e2e/listen_api/api_broker.hpp"
#include "net/http_client.hpp"
#include "percentile.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using atb_test::holds_within;

constexpr int kRequests = 250;
constexpr auto kPace = 12ms;         // 250 requests over 3 s: six maintenance ticks
constexpr int kWarmUpRequests = 84;  // 1 s, not counted: connections made, the new agent's start settled
constexpr auto kAnswerLimit = 5s;
constexpr double kTickMs = 500;
const std::string kEchoAgent = std::string(ATB_FAKES_DIR) + "/fake-echo-agent";
const std::string kBrokerName = "loopbench";

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// A process of the run (a worker or its agent), known by its pid and start
// time, so that a pid the system has since given to another process is never
// signalled.
class RunProcess {
 public:
  static std::optional<RunProcess> find(pid_t pid) {
    auto stat = read_stat(pid);
    if (!stat || stat->state == 'Z') return std::nullopt;
    return RunProcess(pid, stat->started);
  }
  pid_t pid() const { return pid_; }
  bool alive() const {
    auto stat = read_stat(pid_);
    return stat && stat->started == started_ && stat->state != 'Z';
  }
  bool stopped() const {
    auto stat = read_stat(pid_);
    return stat && stat->started == started_ && stat->state == 'T';
  }
  void signal(int signo) const {
    if (alive()) ::kill(pid_, signo);
  }

 private:
  struct Stat {
    char state = '?';
    unsigned long long started = 0;
  };
  RunProcess(pid_t pid, unsigned long long started) : pid_(pid), started_(started) {}
  // The state (field 3) and the start time (field 22) of /proc/PID/stat.
  static std::optional<Stat> read_stat(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
    std::istringstream rest(text.substr(close + 2));
    Stat stat;
    rest >> stat.state;
    std::string field;
    for (int i = 4; i <= 22 && rest >> field; ++i)
      if (i == 22) stat.started = std::stoull(field);
    return stat;
  }
  pid_t pid_;
  unsigned long long started_;
};

// Lets a stopped worker go on when the case ends, however it ends.
class ResumeAtEnd {
 public:
  explicit ResumeAtEnd(const RunProcess& process) : process_(process) {}
  ~ResumeAtEnd() { process_.signal(SIGCONT); }
  ResumeAtEnd(const ResumeAtEnd&) = delete;
  ResumeAtEnd& operator=(const ResumeAtEnd&) = delete;

 private:
  RunProcess process_;
};

struct Agent {
  std::string name;
  RunProcess program;
  RunProcess worker;
};

std::map<std::string, std::string> with_env(std::map<std::string, std::string> base,
                                            std::map<std::string, std::string> extra) {
  for (auto& [k, v] : extra) base[k] = v;
  return base;
}

// One case's broker: persistent, logging at info to standard error (the
// bench waits for one of its lines), its agents the fake echo agent, ready
// at once and echoing nothing (so a message is acknowledged when the
// worker's echo window ends). Stopped with SIGTERM; every worker and agent
// it ran is then waited for, and one still there is killed by its pid.
class CaseBroker {
 public:
  explicit CaseBroker(std::map<std::string, std::string> extra_env = {})
      : api_({"--persist", "--name", kBrokerName}, with_env({{"RUST_LOG", "info"},
                                                             {"FAKE_BANNER", "Fake echo agent ->pty:ready\\r\\n"},
                                                             {"FAKE_NO_ECHO", "1"},
                                                             {"FAKE_PROMPT", "\\e[0m"}},
                                                            std::move(extra_env))) {}
  ~CaseBroker() {
    for (const auto& p : processes_) p.signal(SIGCONT);
    api_.process().signal(SIGTERM);
    if (!api_.process().wait_exit(30s)) {
      std::fprintf(stderr, "loop latency: the broker did not stop within 30 s; killed\n");
      api_.process().signal(SIGKILL);
      (void)api_.process().wait_exit(10s);
    }
    for (const auto& p : processes_) {
      if (holds_within([&] { return !p.alive(); }, 10s)) continue;
      std::fprintf(stderr, "loop latency: process %d outlived its broker; killed\n",
                   static_cast<int>(p.pid()));
      p.signal(SIGKILL);
    }
  }
  CaseBroker(const CaseBroker&) = delete;
  CaseBroker& operator=(const CaseBroker&) = delete;

  bool started() const { return api_.started(); }
  int port() const { return api_.port(); }
  atb_test::ApiBroker& api() { return api_; }
  fs::path pending_file() const {
    return fs::path(api_.project()) / ".orlimbe" / "trellan" / ("pending-" + kBrokerName + ".json");
  }

  // Spawns the agent and waits until its worker reports it ready.
  std::optional<Agent> spawn(const std::string& name, std::string& why) {
    auto reply = api_.spawn(name, Json{{"cli", kEchoAgent}});
    if (reply.status != 200) {
      why = "spawn answered " + std::to_string(reply.status) + ": " + reply.body;
      return std::nullopt;
    }
    Json listed;
    const bool ready = holds_within([&] {
      auto agents = api_.call("GET", "/api/spawned").json();
      if (!agents.is_object() || !agents["agents"].is_array()) return false;
      for (const auto& a : agents["agents"])
        if (a.value("name", "") == name && a["pid"].is_number() && a["workerPid"].is_number()) {
          listed = a;
          return true;
        }
      return false;
    });
    if (!ready) {
      why = "the agent never became ready";
      return std::nullopt;
    }
    auto program = RunProcess::find(listed["pid"].get<pid_t>());
    auto worker = RunProcess::find(listed["workerPid"].get<pid_t>());
    if (!program || !worker) {
      why = "the agent's processes are gone";
      return std::nullopt;
    }
    processes_.push_back(*worker);
    processes_.push_back(*program);
    return Agent{name, *program, *worker};
  }

 private:
  atb_test::ApiBroker api_;
  std::vector<RunProcess> processes_;
};

// The answers of one window.
struct Window {
  std::vector<double> ms;  // per request; an unanswered one at the limit
  int answered = 0;        // with 200
  int timed_out = 0;
  int failed = 0;                  // an error or an answer other than 200
  std::uint64_t most_pending = 0;  // the largest pending_delivery_count answered
};

// `count` GET /api/status, one every `kPace`, each allowed `kAnswerLimit`.
Window status_window(int port, int count = kRequests) {
  struct Answer {
    double ms = 0;
    int status = 0;
    bool timed_out = false;
    std::string body;
  };
  std::vector<Answer> answers(static_cast<std::size_t>(count));
  std::mutex mutex;
  std::condition_variable all_in;
  int outstanding = count;
  {
    // The client's thread runs the callbacks; the client goes first, so none
    // outlives what it writes to.
    auto client = atb::net::HttpClient::create();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/status";
    const auto first = Clock::now();
    for (int i = 0; i < count; ++i) {
      std::this_thread::sleep_until(first + i * kPace);
      atb::net::HttpRequest request;
      request.url = url;
      request.headers = {{"X-API-Key", atb_test::kApiKey}};
      request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kAnswerLimit);
      const auto sent = Clock::now();
      client->send(std::move(request), [&, i, sent](atb::net::HttpOutcome outcome) {
        Answer a;
        a.ms = ms_between(sent, Clock::now());
        if (outcome.ok()) {
          a.status = outcome.response().status;
          a.body = std::move(outcome.response().body);
        } else {
          a.timed_out = outcome.error().kind == atb::net::HttpErrorKind::Timeout;
        }
        std::lock_guard lock(mutex);
        answers[static_cast<std::size_t>(i)] = std::move(a);
        if (--outstanding == 0) all_in.notify_all();
      });
    }
    std::unique_lock lock(mutex);
    all_in.wait_for(lock, kAnswerLimit + 30s, [&] { return outstanding == 0; });
  }
  Window w;
  for (auto& a : answers) {
    const double limit_ms = std::chrono::duration<double, std::milli>(kAnswerLimit).count();
    w.ms.push_back(a.timed_out ? std::max(a.ms, limit_ms) : a.ms);
    if (a.timed_out) {
      ++w.timed_out;
    } else if (a.status != 200) {
      ++w.failed;
    } else {
      ++w.answered;
      auto status = Json::parse(a.body, nullptr, false);
      if (status.is_object() && status["pending_delivery_count"].is_number_unsigned())
        w.most_pending = std::max(w.most_pending, status["pending_delivery_count"].get<std::uint64_t>());
    }
  }
  return w;
}

std::string filler(std::size_t bytes) {
  static const std::string words = "the quick brown fox jumps over the lazy dog ";
  std::string text;
  while (text.size() < bytes) text += words;
  text.resize(bytes);
  return text;
}

bool wait_stopped(const Agent& agent) {
  agent.worker.signal(SIGSTOP);
  return holds_within([&] { return agent.worker.stopped(); }, 10s);
}

// (a) Six 30 KB messages for a stopped worker: the first fits its input pipe
// and is answered at once; from then on the others wait for the worker.
std::optional<Window> stopped_worker(CaseBroker& broker, const Agent& agent, std::string& why) {
  const std::string text = filler(30 * 1024);
  std::atomic<int> answered{0};
  std::vector<std::jthread> senders;
  ResumeAtEnd resume(agent.worker);  // before the senders are awaited
  if (!wait_stopped(agent)) {
    why = "the worker did not stop";
    return std::nullopt;
  }
  for (int i = 0; i < 6; ++i)
    senders.emplace_back([&] {
      (void)broker.api().call("POST", "/api/send", Json{{"to", agent.name}, {"text", text}}.dump());
      ++answered;
    });
  if (!holds_within([&] { return answered.load() > 0; }, 30s)) {
    why = "no message for the stopped worker was answered";
    return std::nullopt;
  }
  return status_window(broker.port());
}

// The backlog's own figures: how many messages were queued and handed over,
// and the largest pending file seen during the window.
struct BacklogFigures {
  int queued = 0;
  std::uint64_t flushed = 0;
  double file_mb = 0;
};

// (b) 150 messages of 200 kB queued for one agent (manual_flush), then handed
// to its worker in one flush; the window runs while the broker holds them
// pending (retrying, rewriting the pending file every tick) and the worker
// types them.
std::optional<Window> backlog(CaseBroker& broker, const Agent& agent, std::string& why,
                              BacklogFigures& figures) {
  constexpr int kMessages = 150;
  constexpr int kSenders = 3;
  auto& api = broker.api();
  const std::string agent_path = "/api/spawned/" + agent.name;
  auto mode = api.call("PUT", agent_path + "/delivery-mode", Json{{"mode", "manual_flush"}}.dump());
  if (mode.status != 200) {
    why = "the delivery mode was refused: " + mode.body;
    return std::nullopt;
  }
  const std::string body = Json{{"to", agent.name}, {"text", filler(200 * 1000)}}.dump();
  std::atomic<int> queued{0};
  const auto give_up = Clock::now() + 60s;
  {
    std::vector<std::jthread> senders;
    for (int s = 0; s < kSenders; ++s)
      senders.emplace_back([&, s] {
        for (int i = s; i < kMessages && Clock::now() < give_up; i += kSenders) {
          auto reply = api.call("POST", "/api/send", body);
          if (reply.status == 200 && reply.json().value("local", false)) ++queued;
        }
      });
  }
  figures.queued = queued.load();
  if (figures.queued < kMessages) {
    why = "only " + std::to_string(figures.queued) + " of the backlog's messages were queued";
    return std::nullopt;
  }
  auto flushed = api.call("POST", agent_path + "/flush");
  if (flushed.status != 200) {
    why = "the flush was refused: " + flushed.body;
    return std::nullopt;
  }
  figures.flushed = flushed.json().value("flushed", std::uint64_t{0});
  std::atomic<std::uintmax_t> largest{0};
  std::jthread sampler([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::error_code ec;
      auto bytes = fs::file_size(broker.pending_file(), ec);
      if (!ec && bytes > largest.load()) largest = bytes;
      std::this_thread::sleep_for(20ms);
    }
  });
  Window w = status_window(broker.port());
  sampler.request_stop();
  sampler.join();
  figures.file_mb = static_cast<double>(largest.load()) / 1e6;
  return w;
}

// (c) The release of an agent whose worker is stopped; the window starts
// once the loop has begun the release.
std::optional<Window> stopped_release(CaseBroker& broker, const Agent& agent, std::string& why) {
  std::optional<std::jthread> releaser;
  ResumeAtEnd resume(agent.worker);  // before the releaser is awaited
  if (!wait_stopped(agent)) {
    why = "the worker did not stop";
    return std::nullopt;
  }
  releaser.emplace([&] { (void)broker.api().call("DELETE", "/api/spawned/" + agent.name); });
  if (!broker.api().process().wait_stderr("releasing worker", 30s)) {
    why = "the broker never began the release";
    return std::nullopt;
  }
  return status_window(broker.port());
}

// Ends every hold of the fake service when the case ends, however it ends,
// and before the case's own threads are awaited.
class ReleaseHoldsAtEnd {
 public:
  explicit ReleaseHoldsAtEnd(atb_test::FakeServiceProcess& fake) : fake_(fake) {}
  ~ReleaseHoldsAtEnd() { (void)fake_.control("POST", "/_fake/release"); }
  ReleaseHoldsAtEnd(const ReleaseHoldsAtEnd&) = delete;
  ReleaseHoldsAtEnd& operator=(const ReleaseHoldsAtEnd&) = delete;

 private:
  atb_test::FakeServiceProcess& fake_;
};

bool hold(atb_test::FakeServiceProcess& fake, const std::string& method, const std::string& path) {
  auto answer = fake.control("POST", "/_fake/hold", Json{{"method", method}, {"path", path}}.dump());
  return !answer.is_discarded();
}

// (d) Three sends to a name no local agent has while the service holds the
// direct-message route: the window starts once the first call is held.
std::optional<Window> held_remote_send(CaseBroker& broker, std::string& why) {
  auto& fake = broker.api().service();
  std::vector<std::jthread> senders;
  ReleaseHoldsAtEnd release(fake);  // before the senders are awaited
  hold(fake, "POST", "/v1/dm");
  for (int i = 0; i < 3; ++i)
    senders.emplace_back([&, i] {
      (void)broker.api().call("POST", "/api/send",
                              Json{{"to", "remote-nobody"}, {"text", "held " + std::to_string(i)}}.dump());
    });
  if (!holds_within([&] { return fake.recorded("POST", "/v1/dm") >= 1; }, 30s)) {
    why = "no send reached the service";
    return std::nullopt;
  }
  return status_window(broker.port());
}

// (e) A direct message whose participant lookup the service holds.
std::optional<Window> held_dm_lookup(CaseBroker& broker, const Agent& agent, std::string& why) {
  auto& fake = broker.api().service();
  ReleaseHoldsAtEnd release(fake);
  auto st = fake.state();
  if (!st.is_object() || st["workspaces"].empty()) {
    why = "the fake service has no workspace";
    return std::nullopt;
  }
  const std::string workspace = st["workspaces"][0]["workspace_id"];
  fake.control("POST", "/_fake/dm/conversations",
               Json{{"id", "conv_bench"}, {"participants", {"carol", agent.name}}}.dump());
  hold(fake, "GET", "/v1/dm/conversations/all");
  Json dm{{"type", "dm.received"},
          {"id", "dm-bench"},
          {"conversation_id", "conv_bench"},
          {"from", "carol"},
          {"text", "held lookup"}};
  if (!fake.push(workspace, dm)) {
    why = "the direct message was not pushed";
    return std::nullopt;
  }
  if (!holds_within([&] { return fake.recorded("GET", "/v1/dm/conversations/all") >= 1; }, 30s)) {
    why = "the broker never looked the participants up";
    return std::nullopt;
  }
  return status_window(broker.port());
}

// (f) A spawn whose pre-registration the service holds.
std::optional<Window> held_spawn(CaseBroker& broker, std::string& why) {
  auto& fake = broker.api().service();
  std::optional<std::jthread> spawner;
  ReleaseHoldsAtEnd release(fake);
  hold(fake, "POST", "/v1/agents/spawn");
  spawner.emplace([&] { (void)broker.api().spawn("late", Json{{"cli", kEchoAgent}}); });
  if (!holds_within([&] { return fake.recorded("POST", "/v1/agents/spawn") >= 1; }, 30s)) {
    why = "the spawn never reached the service";
    return std::nullopt;
  }
  return status_window(broker.port());
}

// (g) A Codex spawn whose app server (the fake, on PATH as "codex") never
// answers: the window starts once the broker has begun the spawn.
std::optional<Window> silent_codex(CaseBroker& broker, std::string& why) {
  std::optional<std::jthread> spawner;
  spawner.emplace([&] { (void)broker.api().spawn("coder", Json{{"cli", "codex"}}); });
  if (!broker.api().process().wait_stderr("coder", 30s)) {
    why = "the broker never began the Codex spawn";
    return std::nullopt;
  }
  return status_window(broker.port());
}

struct Figures {
  double p50 = 0, p99 = 0, max = 0;
};
Figures figures_of(const Window& w) {
  return {atb_bench::percentile(w.ms, 0.5), atb_bench::percentile(w.ms, 0.99),
          w.ms.empty() ? 0 : *std::max_element(w.ms.begin(), w.ms.end())};
}

void report(benchmark::State& state, const char* title, const Window& base, const Window& fault,
            const std::optional<BacklogFigures>& backlog) {
  const Figures b = figures_of(base), f = figures_of(fault);
  const double p99_goal = 2 * b.p99 + 10;
  const double worst_ratio = f.max / kTickMs;
  const double p99_ratio = f.p99 / p99_goal;
  const bool pass = worst_ratio <= 1 && p99_ratio <= 1;
  std::printf("loop latency, %s:\n", title);
  std::printf("  no fault: p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu requests)\n", b.p50, b.p99, b.max,
              base.ms.size());
  std::printf(
      "  fault:    p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu requests, %d unanswered within %lld ms, "
      "%d failed",
      f.p50, f.p99, f.max, fault.ms.size(), fault.timed_out,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(kAnswerLimit).count()),
      fault.failed);
  if (fault.answered > 0)
    std::printf("; the answers showed up to %llu pending",
                static_cast<unsigned long long>(fault.most_pending));
  if (backlog)
    std::printf("; %d messages queued, %llu flushed, pending file up to %.1f MB", backlog->queued,
                static_cast<unsigned long long>(backlog->flushed), backlog->file_mb);
  std::printf(")\n");
  std::printf("  worst %.2f ms / one tick %.0f ms = %.2f (goal <= 1)\n", f.max, kTickMs, worst_ratio);
  std::printf("  p99 %.2f ms / (2 x %.2f + 10) ms = %.2f (goal <= 1); p99 / no-fault p99 = %.2f\n", f.p99,
              b.p99, p99_ratio, b.p99 > 0 ? f.p99 / b.p99 : 0);
  std::printf("  %s\n", pass ? "PASS" : "FAIL");
  std::fflush(stdout);
  state.counters["base_p50_ms"] = b.p50;
  state.counters["base_p99_ms"] = b.p99;
  state.counters["base_max_ms"] = b.max;
  state.counters["p50_ms"] = f.p50;
  state.counters["p99_ms"] = f.p99;
  state.counters["max_ms"] = f.max;
  state.counters["worst_ratio"] = worst_ratio;
  state.counters["p99_ratio"] = p99_ratio;
  state.counters["timed_out"] = fault.timed_out;
  state.counters["pass"] = pass ? 1 : 0;
}

enum class Fault { StoppedWorker, Backlog, StoppedRelease, HeldRemoteSend, HeldDmLookup, HeldSpawn, SilentCodex };

// The folder with "codex" (the fake app server) that the silent-Codex case
// puts first on PATH; made once, removed with the process.
struct CodexFolder {
  atb_test::TempDir dir;
  std::string bin = dir.path() + "/codex-bin";
  CodexFolder() {
    fs::create_directory(bin);
    fs::create_symlink(std::string(ATB_FAKES_DIR) + "/fake-codex-app-server", bin + "/codex");
  }
};

void BM_LoopLatency(benchmark::State& state, Fault fault) {
  ::signal(SIGPIPE, SIG_IGN);
  for (auto _ : state) {
    std::optional<CaseBroker> started;
    std::optional<CodexFolder> codex;
    std::map<std::string, std::string> env;
    if (fault == Fault::SilentCodex) {
      codex.emplace();
      env = {{"PATH", codex->bin + ":/usr/bin:/bin"}, {"FAKE_CODEX_SILENT", "1"}};
    }
    try {
      started.emplace(std::move(env));
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
    CaseBroker& broker = *started;
    if (!broker.started()) {
      state.SkipWithError("the broker did not start");
      return;
    }
    std::string why;
    auto agent = broker.spawn("held", why);
    if (!agent) {
      state.SkipWithError(why.c_str());
      return;
    }
    (void)status_window(broker.port(), kWarmUpRequests);
    const Window base = status_window(broker.port());
    if (base.timed_out || base.failed) {
      state.SkipWithError("GET /api/status failed without a fault");
      return;
    }
    std::optional<Window> faulted;
    std::optional<BacklogFigures> backlog_figures;
    const char* title = "";
    switch (fault) {
      case Fault::StoppedWorker:
        title = "a stopped worker with six 30 KB messages for it";
        faulted = stopped_worker(broker, *agent, why);
        break;
      case Fault::Backlog:
        title = "a backlog of 150 x 200 kB messages draining";
        backlog_figures.emplace();
        faulted = backlog(broker, *agent, why, *backlog_figures);
        break;
      case Fault::StoppedRelease:
        title = "the release of an agent whose worker is stopped";
        faulted = stopped_release(broker, *agent, why);
        break;
      case Fault::HeldRemoteSend:
        title = "three sends to a remote name, the service holding its route";
        faulted = held_remote_send(broker, why);
        break;
      case Fault::HeldDmLookup:
        title = "a direct message whose participant lookup the service holds";
        faulted = held_dm_lookup(broker, *agent, why);
        break;
      case Fault::HeldSpawn:
        title = "a spawn whose pre-registration the service holds";
        faulted = held_spawn(broker, why);
        break;
      case Fault::SilentCodex:
        title = "a Codex spawn whose app server never answers";
        faulted = silent_codex(broker, why);
        break;
    }
    if (!faulted) {
      state.SkipWithError(why.c_str());
      return;
    }
    report(state, title, base, *faulted, backlog_figures);
  }
}

BENCHMARK_CAPTURE(BM_LoopLatency, stopped_worker, Fault::StoppedWorker)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_LoopLatency, backlog, Fault::Backlog)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_LoopLatency, stopped_release, Fault::StoppedRelease)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_LoopLatency, held_remote_send, Fault::HeldRemoteSend)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_LoopLatency, held_dm_lookup, Fault::HeldDmLookup)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_LoopLatency, held_spawn, Fault::HeldSpawn)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_LoopLatency, silent_codex, Fault::SilentCodex)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

#endif  // ATB_BENCH_HAS_FAKES
