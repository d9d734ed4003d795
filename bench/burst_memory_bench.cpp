// The broker's memory through a burst of large sends: a whole broker (`init`
// against `fake-vossmere --service`) with one pty agent, and N sends of S
// bytes each posted to it through `/api/send` at once, one connection each.
// The broker's resident memory (VmRSS) before the burst, its peak while the
// sends are in flight, at the last answer, and 10 s and 40 s after every
// delivery is through (GET /api/status shows none pending; idle then, no
// dashboard connected). Goals: the peak adds at most 3x the text in flight
// (N x S), and the idle broker is back within 2x its start.
// Two bursts: 50 x 1 MiB and 150 x 2 MB (ATB_BENCH_BURSTS="50x1048576,..."
// to choose; ATB_BENCH_BURST_AFTER_SECS for the last after-figure).

#include <benchmark/benchmark.h>

#ifdef ATB_BENCH_HAS_FAKES

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/broker/http_probe.hpp"
#include "e2e/listen_api/api_broker.hpp"
#include "lease_renewer.hpp"
#include "process_probe.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Burst {
  int sends = 0;
  std::size_t bytes = 0;
};

std::vector<Burst> bursts() {
  std::vector<Burst> out = {{50, 1024 * 1024}, {150, 2'000'000}};
  if (const char* v = std::getenv("ATB_BENCH_BURSTS")) {
    out.clear();
    std::stringstream s(v);
    for (std::string part; std::getline(s, part, ',');) {
      auto x = part.find('x');
      if (x == std::string::npos) continue;
      out.push_back({std::stoi(part.substr(0, x)), static_cast<std::size_t>(std::stoull(part.substr(x + 1)))});
    }
  }
  return out;
}

std::chrono::seconds last_after() {
  if (const char* v = std::getenv("ATB_BENCH_BURST_AFTER_SECS")) return std::chrono::seconds(std::atoi(v));
  return 40s;
}

// One POST /api/send on a connection of its own; the answer's status (0: none).
int post_send(int port, const std::string& body) {
  std::string req = "POST /api/send HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\nx-api-key: " +
                    atb_test::kApiKey + "\r\ncontent-type: application/json\r\ncontent-length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  auto answer = atb_test::http_exchange(port, req, std::chrono::minutes(3));
  if (!answer || answer->size() < 12) return 0;
  return std::atoi(answer->c_str() + 9);
}

constexpr auto kDrainLimit = std::chrono::minutes(5);

// The broker's pending deliveries (GET /api/status); -1 when it does not answer.
long pending_deliveries(int port) {
  std::string req = "GET /api/status HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\nx-api-key: " +
                    atb_test::kApiKey + "\r\n\r\n";
  auto answer = atb_test::http_exchange(port, req, std::chrono::seconds(30));
  if (!answer) return -1;
  auto at = answer->find("\r\n\r\n");
  if (at == std::string::npos) return -1;
  auto j = nlohmann::json::parse(answer->substr(at + 4), nullptr, false);
  if (!j.is_object() || !j.contains("pending_delivery_count")) return -1;
  return j["pending_delivery_count"].get<long>();
}

void BM_BrokerSendBurstMemory(benchmark::State& state) {
  for (auto _ : state) {
    for (const Burst& burst : bursts()) {
      atb_test::ApiBroker broker({}, {{"AGENT_TRELLAN_BROKER_LOG", "off"},
                                      {"IS_SANDBOX", "1"},  // the fake agent runs as whoever runs this
                                      {"FAKE_AGENT_NO_ECHO", "1"}},
                                 std::nullopt, atb_bench::broker_binary());
      if (!broker.started()) {
        state.SkipWithError("the broker did not start");
        return;
      }
      const pid_t pid = broker.process().pid();
      atb_bench::LeaseRenewer renewer(broker.port(), atb_test::kApiKey);
      auto spawned = broker.spawn("sink");
      if (spawned.status != 200) {
        state.SkipWithError(("the spawn was refused: " + spawned.body).c_str());
        return;
      }
      // Once its worker runs, a first small message through, so one-time allocations do not count.
      (void)post_send(broker.port(), nlohmann::json{{"to", "sink"}, {"message", "warm"}}.dump());
      std::this_thread::sleep_for(2s);
      const long before = atb_bench::resident_kib(pid);
      atb_bench::PeakResident sampler(pid, before, std::chrono::milliseconds(10));
      const std::string body =
          nlohmann::json{{"to", "sink"}, {"message", std::string(burst.bytes, 'm')}}.dump();
      std::atomic<int> answered_ok{0};
      const auto started = Clock::now();
      std::vector<std::thread> senders;
      for (int i = 0; i < burst.sends; ++i)
        senders.emplace_back([&] {
          if (post_send(broker.port(), body) == 200) ++answered_ok;
        });
      for (auto& t : senders) t.join();
      const double burst_s = std::chrono::duration<double>(Clock::now() - started).count();
      // Then until the broker holds no delivery any more (at most kDrainLimit).
      const long at_answers = atb_bench::resident_kib(pid);
      const auto drain_start = Clock::now();
      while (Clock::now() - drain_start < kDrainLimit && pending_deliveries(broker.port()) != 0)
        std::this_thread::sleep_for(1s);
      const double drain_s = std::chrono::duration<double>(Clock::now() - drain_start).count();
      std::this_thread::sleep_for(10s);
      const long after_10s = atb_bench::resident_kib(pid);
      const auto rest = last_after() > 10s ? last_after() - 10s : 0s;
      std::this_thread::sleep_for(rest);
      const long after_last = atb_bench::resident_kib(pid);
      sampler.stop();
      const long peak = sampler.peak();
      const double in_flight_mib = static_cast<double>(burst.sends) * static_cast<double>(burst.bytes) / 1048576.0;
      const double added = (static_cast<double>(peak) - static_cast<double>(before)) / 1024.0;
      std::printf(
          "broker memory through %d sends of %zu bytes to one agent (%.1f MiB in flight; %d answered 200 in %.1f s, "
          "all delivered %.1f s later):\n"
          "  before %.1f MiB, peak %.1f MiB (adds %.2fx the text, goal <= 3), at the last answer %.1f MiB;\n"
          "  once delivered: 10 s after %.1f MiB, %lld s after %.1f MiB (%.2fx the start, goal <= 2)\n",
          burst.sends, burst.bytes, in_flight_mib, answered_ok.load(), burst_s, drain_s, before / 1024.0,
          peak / 1024.0, added / in_flight_mib, at_answers / 1024.0, after_10s / 1024.0,
          static_cast<long long>(last_after().count()), after_last / 1024.0,
          before > 0 ? static_cast<double>(after_last) / static_cast<double>(before) : 0.0);
      std::fflush(stdout);
      const std::string tag = std::to_string(burst.sends) + "x" + std::to_string(burst.bytes);
      state.counters["before_mib_" + tag] = before / 1024.0;
      state.counters["peak_mib_" + tag] = peak / 1024.0;
      state.counters["peak_per_text_" + tag] = added / in_flight_mib;
      state.counters["after_mib_" + tag] = after_last / 1024.0;
      state.counters["answered_" + tag] = answered_ok.load();
    }
  }
}
BENCHMARK(BM_BrokerSendBurstMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

#endif  // ATB_BENCH_HAS_FAKES
