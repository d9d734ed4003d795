// Headless messages per second through a whole broker: `init` against
// `fake-vossmere --service`, one headless agent (the fake headless agent as
// "claude"), N messages sent through the local API at once; each runs the
// agent once, one run at a time, and the time ends when the last run has
// ended (the fake logs each run at its end). The reference runs the same
// stand-in program N times directly, one after the other. The stand-in
// takes ATB_BENCH_HEADLESS_RUN_MS (default 100) per run, as a (very quick)
// agent would; the figure that matters is the broker's cost per message.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>


#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "alternating_rounds.hpp"

#include "bench_child.hpp"
#include "e2e/broker/http_probe.hpp"


namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr int kMessages = 40;
const std::string kKey = "bench-key";

std::string beside(const std::string& rel) {
  auto exe = fs::read_symlink("/proc/self/exe").parent_path();
  return (exe / rel).lexically_normal().string();
}

std::string run_ms() {
  const char* v = std::getenv("ATB_BENCH_HEADLESS_RUN_MS");
  return v && *v ? v : "100";
}

using atb_bench::EnvList;

// Every program here reads nothing from its input.
struct Child : atb_bench::BenchChild {
  Child(std::vector<std::string> argv, const EnvList& env, const std::string& cwd = "")
      : BenchChild(std::move(argv), env, cwd, atb_bench::Input::Null) {}
};

// One HTTP/1.1 exchange (connection: close): the status and the body.
std::pair<int, std::string> http(int port, const std::string& method, const std::string& path,
                                 const std::string& body = "") {
  std::string req = method + " " + path + " HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\nx-api-key: " +
                    kKey + "\r\ncontent-type: application/json\r\ncontent-length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  auto answer = atb_test::http_exchange(port, req, std::chrono::minutes(1)).value_or("");
  auto at = answer.find("\r\n\r\n");
  if (answer.size() < 12 || at == std::string::npos) return {0, {}};
  return {std::atoi(answer.c_str() + 9), answer.substr(at + 4)};
}

size_t lines_in(const fs::path& file) {
  std::ifstream in(file);
  size_t n = 0;
  for (std::string l; std::getline(in, l);) ++n;
  return n;
}

bool wait_lines(const fs::path& file, size_t count, std::chrono::seconds limit) {
  auto deadline = Clock::now() + limit;
  while (lines_in(file) < count) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The folder in which the fake headless agent stands as "claude".
struct Agents {
  fs::path dir;
  Agents() {
    dir = fs::temp_directory_path() / ("atb-bench-headless-" + std::to_string(::getpid()));
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "project");
    fs::create_directories(dir / "tmp");
    fs::create_symlink(beside("../tests/fake-headless-agent"), dir / "bin" / "claude");
  }
  ~Agents() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  std::string path_var() const {
    const char* p = std::getenv("PATH");
    return (dir / "bin").string() + ":" + (p ? p : "/usr/bin:/bin");
  }
};

// Seconds for kMessages through the broker; none when it could not be measured.
std::optional<double> through_broker(const Agents& agents) {
  // Each round is a broker of its own: a fresh home, project and runs log.
  static int round = 0;
  const fs::path home = agents.dir / ("round-" + std::to_string(round++));
  fs::create_directories(home / "tmp");
  fs::create_directories(home / "project");
  const fs::path runs = home / "broker-runs.log";
  Child service({beside("../tests/fake-vossmere"), "--service"}, {});
  auto first = service.line();
  if (!first || first->rfind("port ", 0) != 0) return std::nullopt;
  Child broker({beside("../agent-trellan-broker"), "init"},
               {{"VOSSMERE_BASE_URL", "http://127.0.0.1:" + first->substr(5)},
                {"HOME", home.string()},
                {"TMPDIR", (home / "tmp").string()},
                {"PATH", agents.path_var()},
                {"TRELLAN_BROKER_API_KEY", kKey},
                {"AGENT_TRELLAN_BROKER_LOG", "off"},
                {"AGENT_TRELLAN_TELEMETRY_DISABLED", "1"},
                // Where the bench runs as root, the stand-in is let run as Claude Code would be in a sandbox.
                {"IS_SANDBOX", "1"},
                {"FAKE_HEADLESS_BUSY_MS", run_ms()},
                {"FAKE_HEADLESS_RUNS_LOG", runs.string()}},
               (home / "project").string());
  auto listening = broker.line();
  if (!listening) return std::nullopt;
  const int port = std::atoi(listening->c_str() + listening->rfind(':') + 1);
  for (int i = 0; i < 1500 && http(port, "GET", "/api/session").first != 200; ++i)
    std::this_thread::sleep_for(20ms);
  auto spawned = http(port, "POST", "/api/spawn",
                      Json{{"name", "runner"},
                           {"runtime", "headless"},
                           {"provider", "claude"},
                           {"skip_trellan_prompt", true}}
                          .dump());
  if (spawned.first != 200) {
    std::printf("(d) spawn failed: %d %s\n", spawned.first, spawned.second.c_str());
    return std::nullopt;
  }
  auto start = Clock::now();
  for (int i = 0; i < kMessages; ++i)
    http(port, "POST", "/api/send", Json{{"to", "runner"}, {"text", "message " + std::to_string(i)}}.dump());
  if (!wait_lines(runs, kMessages, 300s)) return std::nullopt;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double directly(const Agents& agents) {
  const fs::path runs = agents.dir / "direct-runs.log";
  fs::remove(runs);
  EnvList env = {
      {"FAKE_HEADLESS_BUSY_MS", run_ms()}, {"FAKE_HEADLESS_RUNS_LOG", runs.string()}, {"IS_SANDBOX", "1"}};
  auto start = Clock::now();
  for (int i = 0; i < kMessages; ++i) {
    Child run({(agents.dir / "bin" / "claude").string(), "-p", "--dangerously-skip-permissions",
               "message " + std::to_string(i)},
              env);
    while (run.line()) {
    }
    run.wait_exit();
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_HeadlessMessages(benchmark::State& state) {
  Agents agents;
  const int rounds = std::getenv("ATB_BENCH_ROUNDS") ? std::atoi(std::getenv("ATB_BENCH_ROUNDS")) : 3;
  for (auto _ : state) {
    double broker_total = 0, direct_total = 0;
    int broker_runs = 0, direct_runs = 0;
    bool failed = false;
    atb_bench::RoundRatios ratios = atb_bench::alternate_rounds(
        rounds,
        [&] {
          auto secs = through_broker(agents);
          if (!secs) {
            failed = true;
            return 0.0;
          }
          broker_total += *secs;
          ++broker_runs;
          return 1.0 / *secs;
        },
        [&] {
          double secs = directly(agents);
          direct_total += secs;
          ++direct_runs;
          return 1.0 / secs;
        });
    if (failed || broker_runs == 0) {
      std::printf("(d) headless messages: not measured (the broker run failed)\n");
      continue;
    }
    const double via_broker = broker_total / broker_runs;
    const double direct = direct_total / direct_runs;
    state.counters["d_headless_messages_per_s"] = kMessages / via_broker;
    ratios.report(state, "d_ratio");
    std::printf(
        "(d) headless: %d messages (agent run %s ms each) through the broker in %.2f s = %.1f/s; directly "
        "%.2f s = %.1f/s; median ratio of %zu rounds %.2f [%.2f..%.2f] (goal >= 0.80); broker cost %.1f ms "
        "per message\n",
        kMessages, run_ms().c_str(), via_broker, kMessages / via_broker, direct, kMessages / direct,
        ratios.ratios.size(), ratios.median(), ratios.lowest(), ratios.highest(),
        (via_broker - direct) * 1000.0 / kMessages);
  }
}
BENCHMARK(BM_HeadlessMessages)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
