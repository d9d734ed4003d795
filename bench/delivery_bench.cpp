// Whole-process delivery measurements: a DM pushed by the service fake
// (`fake-vossmere --service`) through `init` into one of N fake echo agents,
// against the same deliveries written straight to N standalone `pty` workers
// over pipes. Latency p50/p99 (one message at a time), throughput (each agent
// kept 4 deep) and CPU per 1,000 deliveries, for 1, 10, 50, 100 and 200
// agents (ATB_BENCH_AGENT_COUNTS="1,10" to choose). CPU is read to the
// nanosecond from every thread's schedstat: the broker's own process while
// messages go one at a time (its idle upkeep over that time included) and
// while they go kept deep; the reference's is the sum over all its workers. The typed time is the agent's
// own CLOCK_MONOTONIC stamp at the carriage return (FAKE_LINE_LOG).
// The two sides run in alternating rounds (ATB_BENCH_ROUNDS, default 3)
// and each ratio is the median of the rounds' ratios. Both sides wait for
// the worker's own pacing (~200 ms), so beside each latency ratio stands
// the broker's added time (ours - reference, median over the rounds). The
// broker renews its owner lease through the local API, as an owner does.
// Kept deep, each sweep's messages go to the service fake in one push (the
// reference writes them to its pipes), so a round at 200 agents measures the
// broker and not the bench's HTTP requests. Beside the figures stand the
// broker's descriptors per agent (from /proc, before and after the spawns).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "alternating_rounds.hpp"
#include "bench_child.hpp"
#include "e2e/broker/http_probe.hpp"
#include "lease_renewer.hpp"
#include "percentile.hpp"
#include "process_probe.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

std::string beside(const char* env, const std::string& rel) {
  if (const char* v = std::getenv(env)) return v;
  auto exe = fs::read_symlink("/proc/self/exe").parent_path();
  return (exe / rel).lexically_normal().string();
}
std::string echo_agent() {
  return beside("ATB_FAKE_ECHO_AGENT", "../tests/fake-echo-agent");
}
std::string fake_service() {
  return beside("ATB_FAKE_VOSSMERE", "../tests/fake-vossmere");
}

std::int64_t mono_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Every thread's run time, to the nanosecond, summed over the processes.
double cpu_seconds(const std::vector<pid_t>& pids) {
  double total = 0;
  for (pid_t pid : pids) total += atb_bench::threads_cpu_seconds(pid);
  return total;
}

using Child = atb_bench::BenchChild;

// One HTTP/1.1 exchange with connection: close; the body of the answer.
std::string http(int port, const std::string& method, const std::string& path, const std::string& body = "",
                 const std::string& api_key = "") {
  std::string req = method + " " + path + " HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n";
  if (!api_key.empty()) req += "x-api-key: " + api_key + "\r\n";
  if (!body.empty())
    req += "content-type: application/json\r\ncontent-length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  auto answer = atb_test::http_exchange(port, req, std::chrono::minutes(1)).value_or("");
  auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

// Line times of each agent's FAKE_LINE_LOG, read incrementally: marker -> t_ns.
class LineLogs {
 public:
  explicit LineLogs(fs::path dir) : dir_(std::move(dir)) {}
  std::optional<std::int64_t> find(const std::string& agent, const std::string& marker) {
    scan(agent);
    auto& seen = seen_[agent];
    auto it = seen.find(marker);
    if (it == seen.end()) return std::nullopt;
    return it->second;
  }
  std::int64_t wait(const std::string& agent, const std::string& marker) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      if (auto t = find(agent, marker)) return *t;
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(200us);
    }
  }

 private:
  void scan(const std::string& agent) {
    const fs::path path = dir_ / (agent + ".lines");
    auto& off = offsets_[agent];
    // A file that has not grown is not opened again: a sweep over 200
    // agents costs the bench 200 stat calls, not 200 opens.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || static_cast<std::size_t>(st.st_size) <= off) return;
    std::ifstream f(path, std::ios::binary);
    f.seekg(static_cast<std::streamoff>(off));
    std::string line;
    while (std::getline(f, line)) {
      if (f.eof()) break;  // a line still being written
      off += line.size() + 1;
      auto j = Json::parse(line, nullptr, false);
      if (j.is_discarded()) continue;
      const std::string text = j.value("text", "");
      // Markers look like "<<mk123>>".
      for (auto at = text.find("<<mk"); at != std::string::npos; at = text.find("<<mk", at + 1)) {
        auto end = text.find(">>", at);
        if (end == std::string::npos) break;
        seen_[agent].emplace(text.substr(at + 2, end - at - 2), j.value("t_ns", std::int64_t{0}));
      }
    }
  }
  fs::path dir_;
  std::map<std::string, std::size_t> offsets_;
  std::map<std::string, std::map<std::string, std::int64_t>> seen_;
};

struct Figures {
  double p50_ms = 0, p99_ms = 0, throughput = 0;
  double cpu_per_1000 = 0;       // one message at a time
  double cpu_per_1000_deep = 0;  // kept kDepth deep
  double fds_per_agent = 0;      // the broker's descriptors per agent it runs
};

using atb_bench::percentile;

constexpr int kThroughputEach = 20;
constexpr int kDepth = 4;

// Messages to send at once, each (agent, marker).
using Batch = std::vector<std::pair<std::string, std::string>>;

// Sends messages through `send(batch)`; latency one at a time (`latency_messages`
// of them), then throughput `kDepth` deep. The throughput sweep gathers what
// every agent may take and hands it over as one batch, so the bench's own
// requests never pace the side it measures.
template <class Send>
Figures measure(const std::vector<std::string>& agents, LineLogs& logs, Send send,
                const std::vector<pid_t>& cpu_pids, int& seq, int latency_messages) {
  Figures f;
  std::vector<double> lat;
  const double cpu0 = cpu_seconds(cpu_pids);
  for (int i = 0; i < latency_messages; ++i) {
    const std::string& agent = agents[static_cast<std::size_t>(i) % agents.size()];
    const std::string marker = "mk" + std::to_string(++seq);
    const std::int64_t t0 = mono_ns();
    send(Batch{{agent, marker}});
    const std::int64_t typed = logs.wait(agent, marker);
    if (typed > 0) lat.push_back(static_cast<double>(typed - t0) / 1e6);
  }
  f.cpu_per_1000 = (cpu_seconds(cpu_pids) - cpu0) * 1000.0 / latency_messages;
  f.p50_ms = percentile(lat, 0.5);
  f.p99_ms = percentile(lat, 0.99);

  // Throughput: every agent kept kDepth messages deep until each got kThroughputEach.
  std::map<std::string, std::vector<std::string>> markers;
  for (const auto& a : agents)
    for (int k = 0; k < kThroughputEach; ++k) markers[a].push_back("mk" + std::to_string(++seq));
  std::map<std::string, int> sent, done;
  const double deep_cpu0 = cpu_seconds(cpu_pids);
  const std::int64_t start = mono_ns();
  std::size_t finished = 0;
  while (finished < agents.size()) {
    Batch batch;
    for (const auto& a : agents) {
      while (done[a] < kThroughputEach && logs.find(a, markers[a][static_cast<std::size_t>(done[a])])) {
        ++done[a];
        if (done[a] == kThroughputEach) ++finished;
      }
      while (sent[a] < kThroughputEach && sent[a] - done[a] < kDepth)
        batch.emplace_back(a, markers[a][static_cast<std::size_t>(sent[a]++)]);
    }
    if (!batch.empty()) send(batch);
    std::this_thread::sleep_for(200us);
    if (static_cast<double>(mono_ns() - start) > 120e9) break;
  }
  const double secs = static_cast<double>(mono_ns() - start) / 1e9;
  const double deep_count = static_cast<double>(agents.size() * kThroughputEach);
  f.cpu_per_1000_deep = (cpu_seconds(cpu_pids) - deep_cpu0) * 1000.0 / deep_count;
  f.throughput = secs > 0 ? static_cast<double>(agents.size() * kThroughputEach) / secs : 0;
  return f;
}

constexpr const char* kApiKey = "bench-key";

// The port of "[agent-trellan] API listening on http://127.0.0.1:PORT".
int api_port_of(const std::string& line) {
  auto colon = line.rfind(':');
  if (line.find("API listening on") == std::string::npos || colon == std::string::npos) return 0;
  return std::atoi(line.c_str() + colon + 1);
}

// Open descriptors of `pid`.
long descriptors_of(pid_t pid) {
  std::error_code ec;
  long count = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++count;
  return count;
}

Figures broker_path(int n, const fs::path& dir, int latency_messages) {
  Child service({fake_service(), "--service"}, {});
  auto first = service.line();
  if (!first || first->rfind("port ", 0) != 0) return {};
  const int port = std::stoi(first->substr(5));
  fs::create_directories(dir / "project");
  fs::create_directories(dir / "tmp");
  Child broker({atb_bench::broker_binary(), "init"},
               {{"VOSSMERE_BASE_URL", "http://127.0.0.1:" + std::to_string(port)},
                {"HOME", dir.string()},
                {"TMPDIR", (dir / "tmp").string()},
                {"AGENT_TRELLAN_BROKER_LOG", "off"},
                {"AGENT_TRELLAN_TELEMETRY_DISABLED", "1"},
                {"TRELLAN_BROKER_API_KEY", kApiKey},
                {"FAKE_LINE_LOG", (dir / "{agent}.lines").string()}},
               (dir / "project").string());
  auto listening = broker.line();
  if (!listening) return {};
  const int api_port = api_port_of(*listening);
  if (api_port == 0) return {};
  atb_bench::LeaseRenewer renewer(api_port, kApiKey);
  const long fds_at_start = descriptors_of(broker.pid);
  std::string workspace;
  for (int i = 0; i < 1500 && workspace.empty(); ++i) {
    auto st = Json::parse(http(port, "GET", "/_fake/state"), nullptr, false);
    if (st.is_object() && !st["streams"].empty() && st["streams"][0]["open"] == true &&
        !st["streams"][0]["subscriptions"].empty())
      workspace = st["workspaces"][0]["workspace_id"];
    else
      std::this_thread::sleep_for(20ms);
  }
  auto push = [&](const Json& event) {
    http(port, "POST", "/_fake/push", Json{{"workspace_id", workspace}, {"text", event.dump()}}.dump());
  };
  // Several events in one request, sent on the stream in order.
  auto push_all = [&](const std::vector<Json>& events) {
    Json texts = Json::array();
    for (const auto& e : events) texts.push_back(e.dump());
    http(port, "POST", "/_fake/push", Json{{"workspace_id", workspace}, {"texts", std::move(texts)}}.dump());
  };
  LineLogs logs(dir);
  std::vector<std::string> agents;
  for (int i = 0; i < n; ++i) {
    agents.push_back("a" + std::to_string(i));
    push(Json{
        {"type", "agent.spawn_requested"},
        {"id", "sp" + std::to_string(i)},
        {"agent",
         {{"name", agents.back()}, {"cli", echo_agent()}, {"task", "<<mkready" + agents.back() + ">>"}}}});
  }
  for (const auto& a : agents) logs.wait(a, "mkready" + a);
  const long fds_with_agents = descriptors_of(broker.pid);
  int seq = 0;
  Figures f = measure(
      agents, logs,
      [&](const Batch& batch) {
        std::vector<Json> events;
        for (const auto& [agent, marker] : batch)
          events.push_back(Json{{"type", "dm.received"},
                                {"id", marker},
                                {"to", agent},
                                {"from", "bench"},
                                {"text", "<<" + marker + ">>"}});
        push_all(events);
      },
      {broker.pid}, seq, latency_messages);
  f.fds_per_agent = static_cast<double>(fds_with_agents - fds_at_start) / n;
  return f;
}

Figures reference_path(int n, const fs::path& dir, int latency_messages) {
  std::vector<std::unique_ptr<Child>> workers;
  std::vector<std::string> agents;
  std::map<std::string, Child*> by_name;
  for (int i = 0; i < n; ++i) {
    agents.push_back("r" + std::to_string(i));
    workers.push_back(std::make_unique<Child>(atb_bench::worker_command({"pty", echo_agent()}),
                                              std::vector<std::pair<std::string, std::string>>{
                                                  {"AGENT_TRELLAN_BROKER_LOG", "off"},
                                                  {"TRELLAN_AGENT_NAME", agents.back()},
                                                  {"FAKE_LINE_LOG", (dir / "{agent}.lines").string()}}));
    by_name[agents.back()] = workers.back().get();
  }
  // Worker frames are read and dropped on a thread per worker, as the broker reads them.
  std::vector<std::thread> readers;
  for (auto& w : workers)
    readers.emplace_back([c = w.get()] {
      while (c->line()) {
      }
    });
  LineLogs logs(dir);
  int seq = 0;
  auto deliver_one = [&](const std::string& agent, const std::string& marker) {
    Json frame = {{"v", 2},
                  {"type", "deliver_trellan"},
                  {"request_id", nullptr},
                  {"payload",
                   {{"delivery_id", "del_" + marker},
                    {"event_id", marker},
                    {"from", "bench"},
                    {"target", agent},
                    {"body", "<<" + marker + ">>"}}}};
    by_name[agent]->send(frame.dump());
  };
  auto deliver = [&](const Batch& batch) {
    for (const auto& [agent, marker] : batch) deliver_one(agent, marker);
  };
  for (const auto& a : agents) {
    deliver_one(a, "mkready" + a);
    logs.wait(a, "mkready" + a);
  }
  // CPU of all the workers, per 1,000 deliveries among them.
  std::vector<pid_t> pids;
  for (auto& w : workers) pids.push_back(w->pid);
  Figures f = measure(agents, logs, deliver, pids, seq, latency_messages);
  workers.clear();
  for (auto& t : readers) t.join();
  return f;
}

// Messages sent one at a time for the latency and the one-at-a-time CPU
// figure: each waits for the worker's own pacing (~200 ms), so their number
// sets the run time. ATB_BENCH_LATENCY_MESSAGES overrides it.
int latency_messages_for(int agents) {
  if (const char* v = std::getenv("ATB_BENCH_LATENCY_MESSAGES")) return std::max(1, std::atoi(v));
  return agents <= 50 ? 100 : 40;
}

void BM_DeliveryWholeProcess(benchmark::State& bm) {
  std::vector<int> counts = {1, 10, 50, 100, 200};
  if (const char* c = std::getenv("ATB_BENCH_AGENT_COUNTS")) {
    counts.clear();
    std::stringstream s(c);
    for (std::string part; std::getline(s, part, ',');) counts.push_back(std::stoi(part));
  }
  int rounds = 3;
  if (const char* r = std::getenv("ATB_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  for (auto _ : bm) {
    for (int n : counts) {
      char tmpl[] = "/tmp/atb-delivery-bench-XXXXXX";
      if (!::mkdtemp(tmpl)) return;
      const fs::path dir = tmpl;
      const double p50_goal = n <= 1 ? 1.05 : n <= 10 ? 1.10 : 1.20;
      const double tp_goal = n <= 10 ? 0.95 : 0.90;
      const int latency_messages = latency_messages_for(n);
      std::vector<Figures> ours, reference;
      atb_bench::alternate_rounds(
          rounds,
          [&] {
            fs::create_directories(dir / ("broker" + std::to_string(ours.size())));
            ours.push_back(broker_path(n, dir / ("broker" + std::to_string(ours.size())), latency_messages));
            return 1.0;
          },
          [&] {
            fs::create_directories(dir / ("reference" + std::to_string(reference.size())));
            reference.push_back(
                reference_path(n, dir / ("reference" + std::to_string(reference.size())), latency_messages));
            return 1.0;
          });
      atb_bench::RoundRatios p50, p99, tp, cpu, cpu_deep, fds;
      std::vector<double> added50, added99;
      for (std::size_t i = 0; i < ours.size() && i < reference.size(); ++i) {
        const Figures& b = ours[i];
        const Figures& r = reference[i];
        if (b.p50_ms <= 0 || r.p50_ms <= 0) continue;  // a side that did not start
        p50.ratios.push_back(b.p50_ms / r.p50_ms);
        p99.ratios.push_back(r.p99_ms > 0 ? b.p99_ms / r.p99_ms : 0);
        tp.ratios.push_back(r.throughput > 0 ? b.throughput / r.throughput : 0);
        cpu.ratios.push_back(b.cpu_per_1000);
        cpu_deep.ratios.push_back(b.cpu_per_1000_deep);
        fds.ratios.push_back(b.fds_per_agent);
        added50.push_back(b.p50_ms - r.p50_ms);
        added99.push_back(b.p99_ms - r.p99_ms);
      }
      auto median_of = [](std::vector<double> v) {
        atb_bench::RoundRatios m;
        m.ratios = std::move(v);
        return m.median();
      };
      std::printf("delivery, %d agent(s), %zu round(s), %d messages one at a time:\n", n, p50.ratios.size(),
                  latency_messages);
      std::printf("  latency p50 ratio %.2f [%.2f..%.2f] (goal <= %.2f), broker adds %.2f ms\n", p50.median(),
                  p50.lowest(), p50.highest(), p50_goal, median_of(added50));
      std::printf("  latency p99 ratio %.2f [%.2f..%.2f] (goal <= 1.5), broker adds %.2f ms\n", p99.median(),
                  p99.lowest(), p99.highest(), median_of(added99));
      std::printf("  throughput ratio %.2f [%.2f..%.2f] (goal >= %.2f)\n", tp.median(), tp.lowest(),
                  tp.highest(), tp_goal);
      for (std::size_t i = 0; i < ours.size() && i < reference.size(); ++i)
        std::printf(
            "    round %zu: p50 %.3f/%.3f ms, p99 %.3f/%.3f ms, %.1f/%.1f msg/s, CPU per 1000 %.3f/%.3f s "
            "(kept deep %.3f/%.3f s)\n",
            i + 1, ours[i].p50_ms, reference[i].p50_ms, ours[i].p99_ms, reference[i].p99_ms,
            ours[i].throughput, reference[i].throughput, ours[i].cpu_per_1000, reference[i].cpu_per_1000,
            ours[i].cpu_per_1000_deep, reference[i].cpu_per_1000_deep);
      std::printf(
          "  broker CPU per 1000 deliveries %.3f s one at a time (goal <= 1.0), %.3f s kept deep (medians)\n",
          cpu.median(), cpu_deep.median());
      std::printf("  broker descriptors per agent %.2f (median)\n", fds.median());
      std::fflush(stdout);
      bm.counters["p50_ratio_" + std::to_string(n)] = p50.median();
      bm.counters["p50_added_ms_" + std::to_string(n)] = median_of(added50);
      bm.counters["p99_added_ms_" + std::to_string(n)] = median_of(added99);
      bm.counters["tp_ratio_" + std::to_string(n)] = tp.median();
      bm.counters["cpu_per_1000_s_" + std::to_string(n)] = cpu.median();
      bm.counters["fds_per_agent_" + std::to_string(n)] = fds.median();
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  }
}
BENCHMARK(BM_DeliveryWholeProcess)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
