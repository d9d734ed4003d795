// The record engine against building nlohmann's DOM from the same text: a
// 10,000-entry pending-deliveries file and 100,000 deliver_trellan frame
// lines. The "ratio" counter is engine time over DOM time (goal: <= 1.0).

#include <benchmark/benchmark.h>

#include "alternating_rounds.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "broker/protocol/envelope.hpp"
#include "json/json.hpp"

namespace {

// Defines local delivery records with their JSON descriptions, builds two sample texts from them
// on first use, and times two readers over the same bytes. The per-reader benchmarks handle the
// pending file and the frame lines separately, while the ratio benchmark runs both workloads as a
// single pass for each reader. All of them share the two static texts, which must exist before
// timing begins.
enum class InjectionMode { wait, steer };
// The pointer parameter is unnamed and so never read; its type alone tells this description apart
// from one for another type.
constexpr auto json_enum(const InjectionMode*) {
  return atb::json::enumeration<InjectionMode>(
      {{InjectionMode::wait, "wait"}, {InjectionMode::steer, "steer"}});
}

// Serves both as a frame's payload and as the nested part of a pending entry. The optional members
// keep absent distinct from empty, and workspace_alias stays absent in the samples.
struct Delivery {
  std::string delivery_id, event_id;
  std::optional<std::string> workspace_id, workspace_alias;
  std::string from, target, body;
  std::optional<std::string> thread_id;
  std::optional<std::uint8_t> priority;
  InjectionMode injection_mode = InjectionMode::wait;
};
constexpr auto json_record(const Delivery*) {
  using atb::json::field;
  using R = Delivery;
  // Pairs JSON keys with member pointers, so a member added to the struct also needs an entry here
  // to be described.
  return atb::json::record<R>("TrellanDelivery", field("delivery_id", &R::delivery_id),
                              field("event_id", &R::event_id), field("workspace_id", &R::workspace_id),
                              field("workspace_alias", &R::workspace_alias), field("from", &R::from),
                              field("target", &R::target), field("body", &R::body),
                              field("thread_id", &R::thread_id), field("priority", &R::priority),
                              field("injection_mode", &R::injection_mode));
}

struct PendingDelivery {
  std::string worker_name;
  Delivery delivery;
  std::uint32_t attempts = 0;
  std::uint64_t queued_at_ms = 0;
  std::optional<std::string> last_error;
};
constexpr auto json_record(const PendingDelivery*) {
  using atb::json::field;
  using R = PendingDelivery;
  return atb::json::record<R>("PersistedPendingDelivery", field("worker_name", &R::worker_name),
                              field("delivery", &R::delivery), field("attempts", &R::attempts),
                              field("queued_at_ms", &R::queued_at_ms), field("last_error", &R::last_error));
}

// Gives the same delivery for the same index, varying which optional members are set. For i = 12
// it sets thread_id to thr_12, priority to 12 % 5 = 2 and the mode to steer; for i = 7 thread_id
// and priority stay unset and the mode is wait.
Delivery sample_delivery(int i) {
  Delivery d;
  d.delivery_id = "del_" + std::to_string(i) + "_8f3a9c2e";
  // This is int arithmetic: the largest index used, 99,999, gives 791,892,081, and an index above
  // 271,181 would overflow.
  d.event_id = "evt_" + std::to_string(i * 7919);
  d.workspace_id = "ws_0123456789";
  d.from = "alice";
  d.target = "#general";
  // The quotes around ok have to be escaped in JSON, so both readers meet escape sequences in the
  // body.
  d.body = "Please review the change to the parser and reply with \"ok\" when done (item " +
           std::to_string(i) + ").";
  if (i % 3 == 0) d.thread_id = "thr_" + std::to_string(i);
  if (i % 2 == 0) d.priority = static_cast<std::uint8_t>(i % 5);
  d.injection_mode = i % 4 == 0 ? InjectionMode::steer : InjectionMode::wait;
  return d;
}

const std::string& pending_file() {
  // The initialiser runs once, on the first call; later calls return a reference to the same text.
  static const std::string text = [] {
    std::vector<PendingDelivery> all;
    for (int i = 0; i < 10'000; ++i) {
      // Cycles through 17 worker names and attempt counts 0 to 9, with queue times one apart;
      // last_error is unset throughout.
      all.push_back(PendingDelivery{"worker-" + std::to_string(i % 17), sample_delivery(i),
                                    static_cast<std::uint32_t>(i % 10),
                                    1'700'000'000'000ull + static_cast<std::uint64_t>(i), std::nullopt});
    }
    return atb::json::to_json_text_pretty(all);
  }();
  return text;
}

const std::vector<std::string>& frame_lines() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 100'000; ++i) {
      atb::protocol::ProtocolEnvelope f;
      f.type = "deliver_trellan";
      f.request_id = "req_" + std::to_string(i);
      f.payload = atb::json::record_to_json_value(sample_delivery(i));
      out.push_back(atb::protocol::encode_frame(f));
    }
    return out;
  }();
  return lines;
}

// Counts what was read so that the work has a result to consume: 10,000 entries plus 100,000
// frames give 110,000 when all reads succeed. A failed read adds nothing and does not stop the
// pass.
std::size_t engine_pass() {
  std::size_t n = 0;
  auto file = atb::json::record_from_json_bytes<std::vector<PendingDelivery>>(pending_file());
  n += file ? file->size() : 0;
  for (const auto& line : frame_lines()) n += atb::protocol::decode_frame(line).ok() ? 1 : 0;
  return n;
}

// Reaches the same 110,000 by counting array elements and non-empty objects. Malformed text throws
// here instead of lowering the count.
std::size_t dom_pass() {
  std::size_t n = nlohmann::json::parse(pending_file()).size();
  for (const auto& line : frame_lines()) n += nlohmann::json::parse(line).size() ? 1 : 0;
  return n;
}

void BM_EnginePendingFile(benchmark::State& state) {
  benchmark::DoNotOptimize(pending_file().size() + frame_lines().size());  // built outside the timing
  for (auto _ : state) {
    // The result lives inside the loop body, so freeing the records is part of the measured time,
    // as it is for the DOM below.
    auto r = atb::json::record_from_json_bytes<std::vector<PendingDelivery>>(pending_file());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pending_file().size()));
}
BENCHMARK(BM_EnginePendingFile)->Unit(benchmark::kMillisecond);

void BM_DomPendingFile(benchmark::State& state) {
  benchmark::DoNotOptimize(pending_file().size() + frame_lines().size());  // built outside the timing
  for (auto _ : state) {
    auto v = nlohmann::json::parse(pending_file());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pending_file().size()));
}
BENCHMARK(BM_DomPendingFile)->Unit(benchmark::kMillisecond);

// One iteration decodes all 100,000 lines, so the reported time is for the batch and not for a
// single line.
void BM_EngineFrameLines(benchmark::State& state) {
  benchmark::DoNotOptimize(pending_file().size() + frame_lines().size());  // built outside the timing
  for (auto _ : state) {
    for (const auto& line : frame_lines()) {
      auto r = atb::protocol::decode_frame(line);
      benchmark::DoNotOptimize(r);
    }
  }
}
BENCHMARK(BM_EngineFrameLines)->Unit(benchmark::kMillisecond);

void BM_DomFrameLines(benchmark::State& state) {
  benchmark::DoNotOptimize(pending_file().size() + frame_lines().size());  // built outside the timing
  for (auto _ : state) {
    for (const auto& line : frame_lines()) {
      auto v = nlohmann::json::parse(line);
      benchmark::DoNotOptimize(v);
    }
  }
}
BENCHMARK(BM_DomFrameLines)->Unit(benchmark::kMillisecond);

// Both workloads with both readers in alternating rounds; the ratio (the
// goal's measure) is the median of the rounds' ratios.
void BM_EngineOverDomRatio(benchmark::State& state) {
  // Without this, whichever pass ran first would also be charged for building the texts.
  benchmark::DoNotOptimize(pending_file().size() + frame_lines().size());  // built outside the timing
  using clock = std::chrono::steady_clock;
  clock::duration engine{}, dom{};
  atb_bench::RoundRatios rounds;
  // Adds the pass's time to its reader's total and returns passes per second, so 0.5 s becomes
  // 2.0. With the engine at 0.5 s and the DOM at 1.0 s, the rate ratio of 2.0 is inverted below to
  // 0.5.
  auto timed = [](auto&& pass, clock::duration& total) {
    auto t0 = clock::now();
    benchmark::DoNotOptimize(pass());
    const auto took = clock::now() - t0;
    total += took;
    return 1.0 / std::chrono::duration<double>(took).count();
  };
  for (auto _ : state) {
    auto one = atb_bench::alternate_rounds(
        2, [&] { return timed(engine_pass, engine); }, [&] { return timed(dom_pass, dom); });
    // Rates: DOM rate over engine rate is engine time over DOM time.
    for (double r : one.ratios) rounds.ratios.push_back(1.0 / r);
  }
  const double e = std::chrono::duration<double, std::milli>(engine).count();
  const double d = std::chrono::duration<double, std::milli>(dom).count();
  // The 2.0 has to match the round count passed to alternate_rounds; with three iterations the
  // totals are divided by 6.
  const double n = 2.0 * static_cast<double>(state.iterations());
  state.counters["engine_ms"] = e / n;
  state.counters["dom_ms"] = d / n;
  rounds.report(state, "ratio");
}
BENCHMARK(BM_EngineOverDomRatio)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
