// A million event lines from a child process through the child broker line
// client, against a plain loop that reads and parses the same lines from a
// pipe. Goal: client / plain loop throughput >= 0.7.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "broker/protocol/line_buffer.hpp"
#include "broker/swarm/child_broker.hpp"
#include "common/blocking_child.hpp"

namespace {

namespace fs = std::filesystem;
// Writes the event lines to a temporary file once, then has two benchmarks take them from a child
// process and count them. A count other than kLines marks the run as an error, so a cut-off stream
// cannot pass as a fast one. Child start-up falls inside the timed loop in both.
constexpr int kLines = 1000000;

// The event file and a child that greets and then writes it.
struct Fixture {
  // The process id keeps concurrent runs apart. This member must stay first, since the two paths
  // below are initialised from it.
  fs::path dir = fs::temp_directory_path() / ("atb-swarm-bench-" + std::to_string(::getpid()));
  fs::path events = dir / "events.jsonl";
  fs::path child = dir / "child.sh";
  Fixture() {
    fs::create_directories(dir);
    std::ofstream out(events);
    for (int i = 0; i < kLines; ++i)
      out << R"({"v":2,"type":"event","request_id":null,"payload":{"kind":"worker_stream","name":"swarm-team-1-1-2","chunk":"line )"
          << i << R"( of agent output\r\n"}})"
          << "\n";
    std::ofstream script(child);
    // Waits for one line on stdin before greeting, then exec replaces the shell with cat, leaving
    // no shell process beside it.
    script << "#!/bin/sh\nread line\nprintf '%s\\n' "
              "'{\"type\":\"hello_ack\",\"request_id\":\"swarm_req_1\",\"payload\":{}}'\n"
           << "exec cat '" << events.string() << "'\n";
    script.close();
    fs::permissions(child, fs::perms::owner_all);
  }
  ~Fixture() { fs::remove_all(dir); }
};

// Built on the first call, before the caller's timed loop, and removed at program exit.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ChildBrokerEvents(benchmark::State& st) {
  Fixture& f = fixture();
  for (auto _ : st) {
    auto broker = atb::swarm::ChildBroker::start(f.child.string(), "b", "general", f.dir);
    if (!broker.ok()) {
      st.SkipWithError(broker.error().message().c_str());
      return;
    }
    int got = 0;
    for (;;) {
      // An error or an empty result ends the loop, and the count below tells an early stop from a
      // full run.
      auto ev = broker->next_event(std::chrono::seconds(30));
      if (!ev.ok() || !*ev) break;
      ++got;
    }
    if (got != kLines) st.SkipWithError("lines lost");
  }
  st.SetItemsProcessed(st.iterations() * kLines);
}

void BM_PlainPipeLoop(benchmark::State& st) {
  Fixture& f = fixture();
  for (auto _ : st) {
    atb::child::ChildCommand spec{"cat", {f.events.string()}};
    spec.stdout_mode = atb::child::Stdio::Pipe;
    auto child = atb::child::BlockingChild::spawn(spec);
    // The descriptor is closed by this function after the loop.
    int fd = child->take_stdout();
    atb::protocol::LineBuffer buffer;
    char chunk[8192];
    int got = 0;
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      buffer.append(std::string_view(chunk, static_cast<size_t>(n)));
      // A read may end in the middle of a line. With lines of at most 144 bytes, a full chunk
      // holds about 57 of them, so complete ones are drained before the next read.
      while (auto line = buffer.next_line()) {
        // With exceptions off, bad text gives a discarded value, which fails is_object and goes
        // uncounted.
        auto v = nlohmann::json::parse(*line, nullptr, false);
        if (v.is_object() && v["type"] == "event" && v.contains("payload")) ++got;
      }
    }
    ::close(fd);
    child->wait();
    if (got != kLines) st.SkipWithError("lines lost");
  }
  st.SetItemsProcessed(st.iterations() * kLines);
}

BENCHMARK(BM_ChildBrokerEvents)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_PlainPipeLoop)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond)
    ->ReportAggregatesOnly(true);

}  // namespace
