// The idle cost of a whole broker (`init` against `fake-vossmere --service`)
// holding 0, 50 and 200 idle pty agents (ATB_BENCH_IDLE_AGENTS="0,50" to
// choose): once every agent is spawned and idle, and has made the two
// reports a worker makes once in its life about a quiet agent (the idle
// report after the idle threshold, 30 s, when the broker lists it as
// "idle", and the silence watchdog's after 120 s), the broker process's
// share of a core over the idle window (every thread's
// schedstat, to the nanosecond), its wake-ups per second, and what each idle
// agent adds per maintenance tick (two ticks a second) over the broker with
// none. Goal: at most 0.3 % of a core with 200 agents. The window is a
// minute, or ATB_BENCH_IDLE_SECS.

#include <benchmark/benchmark.h>

#ifdef ATB_BENCH_HAS_FAKES

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/listen_api/api_broker.hpp"
#include "lease_renewer.hpp"
#include "process_probe.hpp"

namespace {

using namespace std::chrono_literals;

std::vector<int> idle_agent_counts() {
  std::vector<int> out = {0, 50, 200};
  if (const char* v = std::getenv("ATB_BENCH_IDLE_AGENTS")) {
    out.clear();
    std::stringstream s(v);
    for (std::string part; std::getline(s, part, ',');) out.push_back(std::stoi(part));
  }
  return out;
}

constexpr double kTicksPerSecond = 2.0;  // the maintenance tick, every 500 ms
// A terminal worker reports its agent idle after 30 s without output, and
// its silence watchdog reports it once more after 120 s: the last watchdog
// report comes at most 90 s after the last idle report.
constexpr auto kWatchdogAfterIdle = 95s;

// Until every agent of the broker's status is "idle", or `limit` has passed:
// true when they all are.
bool wait_all_idle(atb_test::ApiBroker& broker, int agents, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto status = broker.call("GET", "/api/status").json();
    int idle = 0;
    if (status.is_object() && status["agents"].is_array())
      for (const auto& a : status["agents"]) idle += a.value("current_state", "") == "idle";
    if (idle >= agents) return true;
    std::this_thread::sleep_for(2s);
  }
  return false;
}

void BM_IdleBrokerCpu(benchmark::State& state) {
  const auto window = atb_bench::idle_window();
  for (auto _ : state) {
    double none_percent = -1;
    for (int agents : idle_agent_counts()) {
      atb_test::ApiBroker broker({}, {{"AGENT_TRELLAN_BROKER_LOG", "off"}, {"IS_SANDBOX", "1"}}, std::nullopt, atb_bench::broker_binary());
      if (!broker.started()) {
        state.SkipWithError("the broker did not start");
        return;
      }
      atb_bench::LeaseRenewer renewer(broker.port(), atb_test::kApiKey);
      for (int i = 0; i < agents; ++i) {
        auto spawned = broker.spawn("idle" + std::to_string(i));
        if (spawned.status != 200) {
          state.SkipWithError(("a spawn was refused: " + spawned.body).c_str());
          return;
        }
      }
      // Start-up of the agents and their first frames (their idle reports
      // among them) are over before the window.
      if (agents > 0 && !wait_all_idle(broker, agents, 300s)) {
        state.SkipWithError("the agents did not all become idle");
        return;
      }
      std::this_thread::sleep_for(agents > 0 ? kWatchdogAfterIdle : 3s);
      const auto cost = atb_bench::watch_idle(broker.process().pid(), window);
      if (agents == 0) none_percent = cost.cpu_percent;
      const double per_agent_tick_us =
          agents > 0 && none_percent >= 0
              ? (cost.cpu_percent - none_percent) / 100.0 * 1e6 / kTicksPerSecond / agents
              : 0;
      std::printf(
          "idle broker with %d agent(s) over %lld s: %.3f %% of a core (goal <= 0.3 at 200), %.1f wake-ups/s, "
          "%.0f KiB private",
          agents, static_cast<long long>(window.count()), cost.cpu_percent, cost.wakeups_per_second,
          static_cast<double>(cost.private_kib));
      if (agents > 0 && none_percent >= 0) std::printf(", %.2f us per idle agent per tick", per_agent_tick_us);
      std::printf("\n");
      std::fflush(stdout);
      const std::string n = std::to_string(agents);
      state.counters["cpu_percent_" + n] = cost.cpu_percent;
      state.counters["wakeups_per_s_" + n] = cost.wakeups_per_second;
      if (agents > 0 && none_percent >= 0) state.counters["us_per_agent_tick_" + n] = per_agent_tick_us;
    }
  }
}
BENCHMARK(BM_IdleBrokerCpu)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

#endif  // ATB_BENCH_HAS_FAKES
