// Whole-process measurements of the `headless` and `app-server` workers, in
// one run: (a) 64 MiB of 100-byte agent lines through the headless worker
// (the small program the broker starts) against a reference forwarder that
// writes the same frames, in alternating rounds; (b) 10,000 deliveries
// through `app-server` (the program the broker starts for it) to an
// in-process agent server against the same POSTs sent directly by the same
// HTTP client on one kept connection, in alternating rounds; (c) resident
// memory of both idle workers.
// Looks for the program and the fakes beside the benchmark's build folder.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "alternating_rounds.hpp"
#include "process_probe.hpp"
#include "broker/app_server/prompt.hpp"
#include "broker/headless/stream_frame.hpp"
#include "broker/protocol/envelope.hpp"
#include "broker/protocol/worker_to_broker.hpp"
#include "net/http_client.hpp"
#include "net/local_http_client.hpp"
#ifdef ATB_BENCH_HAS_FAKES
#include "fakes/fake_vossmere.hpp"
#endif

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr long kLineBytes = 100;
constexpr long kLines = 64L * 1024 * 1024 / kLineBytes;
constexpr int kDeliveries = 10000;

std::string beside(const std::string& rel) {
  auto exe = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  return (exe / rel).lexically_normal().string();
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A child with piped standard input and output and extra environment.
struct Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;

  Child(const std::vector<std::string>& argv_s, const std::vector<std::string>& extra_env) {
    int a[2], b[2];
    if (::pipe2(a, O_CLOEXEC) != 0 || ::pipe2(b, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, a[0], 0);
    posix_spawn_file_actions_adddup2(&fa, b[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> env_s;
    auto name_of = [](const std::string& kv) { return kv.substr(0, kv.find('=')); };
    for (char** e = environ; *e; ++e) {
      bool replaced = false;
      for (const auto& x : extra_env) replaced = replaced || name_of(x) == name_of(*e);
      if (!replaced) env_s.emplace_back(*e);
    }
    env_s.insert(env_s.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> argv, envp;
    for (auto& s : const_cast<std::vector<std::string>&>(argv_s)) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(a[0]);
    ::close(b[1]);
    in = a[1];
    out = b[0];
  }
  ~Child() {
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  void send(const std::string& line) const { write_all(line + "\n"); }
  void write_all(std::string_view bytes) const {
    for (size_t done = 0; done < bytes.size();) {
      ssize_t n = ::write(in, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  // Reads lines until `stop` says so or the output ends; returns the line count.
  template <class Stop>
  long read_lines(Stop stop) const {
    std::string buf;
    char chunk[65536];
    long count = 0;
    for (;;) {
      ssize_t n = ::read(out, chunk, sizeof chunk);
      if (n <= 0) return count;
      buf.append(chunk, static_cast<size_t>(n));
      size_t start = 0, nl;
      while ((nl = buf.find('\n', start)) != std::string::npos) {
        ++count;
        if (stop(std::string_view(buf).substr(start, nl - start))) return count;
        start = nl + 1;
      }
      buf.erase(0, start);
    }
  }
};

std::string frame_line(const std::string& type, const Json& payload, const std::string& request_id) {
  return Json({{"v", 2}, {"type", type}, {"request_id", request_id}, {"payload", payload}}).dump();
}

Json delivery(int i) {
  std::string id = "d" + std::to_string(i);
  return {
      {"delivery_id", id}, {"event_id", "e" + id}, {"from", "alice"}, {"target", "bob"}, {"body", "hello"}};
}

struct AgentPath {
  std::string dir = "/tmp/atb-bench-headless-" + std::to_string(::getpid());
  AgentPath() {
    std::filesystem::create_directories(dir);
    std::filesystem::remove(dir + "/claude");
    std::filesystem::create_symlink(beside("../tests/fake-headless-agent"), dir + "/claude");
  }
  ~AgentPath() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::string path_var() const {
    return "PATH=" + dir + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  }
};

// The program the broker starts for a headless run: the small one beside
// the program, or the program's own subcommand where there is none.
std::vector<std::string> headless_command(std::vector<std::string> args) {
  std::vector<std::string> argv = {beside("../agent-trellan-broker-headless")};
  if (::access(argv[0].c_str(), X_OK) != 0) argv = {beside("../agent-trellan-broker"), "headless"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// The program the broker starts for an app-server agent: the small one
// beside the program, or the program itself where there is none.
std::vector<std::string> app_server_command(std::vector<std::string> args) {
  std::vector<std::string> argv = {beside("../agent-trellan-broker-headless"), "app-server"};
  if (::access(argv[0].c_str(), X_OK) != 0) argv = {beside("../agent-trellan-broker"), "app-server"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// IS_SANDBOX: where the bench runs as root, the stand-in is let run as Claude Code would be in a sandbox.
const std::vector<std::string> kFloodEnv = {"IS_SANDBOX=1", "FAKE_HEADLESS_LINES=" + std::to_string(kLines),
                                            "FAKE_HEADLESS_LINE_BYTES=" + std::to_string(kLineBytes)};

// (a) through the worker: from the delivery to its worker_exited.
double headless_seconds(const AgentPath& agents, long& streams) {
  std::vector<std::string> env = kFloodEnv;
  env.push_back(agents.path_var());
  Child worker(headless_command({"claude"}), env);
  auto start = Clock::now();
  worker.send(frame_line("deliver_trellan", delivery(0), "r"));
  // Read as the reference's sink is: counted, not parsed.
  long lines = 0;
  char chunk[65536];
  for (ssize_t n; (n = ::read(worker.out, chunk, sizeof chunk)) > 0;)
    lines += std::count(chunk, chunk + n, '\n');
  streams = lines - 6;  // queued, injected, active, ack, verified, exited
  return seconds_since(start);
}

// (a) reference: the same agent read directly on one thread, each line
// encoded as the same frame by the same encoder and written to a pipe that
// another thread drains.
double reference_seconds(long& streams) {
  Child agent({beside("../tests/fake-headless-agent")}, kFloodEnv);
  int sink[2];
  if (::pipe2(sink, O_CLOEXEC) != 0) return -1;
  long sunk = 0;
  std::thread drain([fd = sink[0], &sunk] {
    char chunk[65536];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) sunk += std::count(chunk, chunk + n, '\n');
    ::close(fd);
  });
  auto start = Clock::now();
  std::string line, out;
  char buf[8192];
  streams = 0;
  auto flush = [&] {
    for (size_t done = 0; done < out.size();) {
      ssize_t n = ::write(sink[1], out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    out.clear();
  };
  for (;;) {
    ssize_t n = ::read(agent.out, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] != '\n') {
        line.push_back(buf[i]);
        continue;
      }
      out += atb::headless::encode_worker_stream_frame(atb::protocol::WorkerStream::Stdout, line);
      out.push_back('\n');
      line.clear();
      ++streams;
    }
    flush();
  }
  double secs = seconds_since(start);
  ::close(sink[1]);
  drain.join();
  return secs;
}

void BM_HeadlessWorkers(benchmark::State& state) {
  AgentPath agents;
  for (auto _ : state) {
    long worker_lines = 0, reference_lines = 0;
    double worker_total = 0, reference_total = 0;
    int worker_runs = 0, reference_runs = 0;
    const int rounds = std::getenv("ATB_BENCH_ROUNDS") ? std::atoi(std::getenv("ATB_BENCH_ROUNDS")) : 3;
    atb_bench::RoundRatios ratios = atb_bench::alternate_rounds(
        rounds,
        [&] {
          double secs = headless_seconds(agents, worker_lines);
          worker_total += secs;
          ++worker_runs;
          return secs > 0 ? 1.0 / secs : 0.0;
        },
        [&] {
          double secs = reference_seconds(reference_lines);
          if (secs <= 0) return 0.0;
          reference_total += secs;
          ++reference_runs;
          return 1.0 / secs;
        });
    const double worker = worker_total / std::max(worker_runs, 1);
    const double reference = reference_total / std::max(reference_runs, 1);
    double mib = static_cast<double>(kLines * kLineBytes) / (1024.0 * 1024.0);
    state.counters["a_headless_MiB_per_s"] = mib / worker;
    ratios.report(state, "a_ratio");
    std::printf(
        "(a) headless: %.0f MiB (%ld lines) in %.2f s = %.1f MiB/s; reference forwarder %.2f s = %.1f MiB/s "
        "(%ld lines); median ratio of %zu rounds %.2f [%.2f..%.2f] (goal >= 0.70)\n",
        mib, worker_lines, worker, mib / worker, reference, mib / reference, reference_lines,
        ratios.ratios.size(), ratios.median(), ratios.lowest(), ratios.highest());

#ifdef ATB_BENCH_HAS_FAKES
    atb_test::FakeVossmere server;
    server.script("POST", "/session/{id}/prompt_async", {atb_test::FakeResponse::no_content()});
    // The deliveries as the broker writes them, encoded once, outside the
    // timed part: the worker's work is measured, not this side's.
    std::string burst;
    for (int i = 0; i < kDeliveries; ++i) burst += frame_line("deliver_trellan", delivery(i), "r") + "\n";
    // Through the worker: from the first frame written to the last ack read,
    // once the worker has started (it has answered a ping): its start-up is
    // not what is measured.
    auto via_worker = [&] {
      server.clear_requests();  // each round finds the server as the other side does
      Child worker(app_server_command({"--protocol", "opencode", "--endpoint", server.base_url(), "--session-id", "s1"}),
                   {"AGENT_TRELLAN_BROKER_LOG=off"});
      worker.send(frame_line("ping", {{"ts_ms", 1}}, "p"));
      worker.read_lines([](std::string_view l) { return l.find("\"pong\"") != std::string_view::npos; });
      auto start = Clock::now();
      std::thread feeder([&] { worker.write_all(burst); });
      int acks = 0;
      worker.read_lines([&](std::string_view l) {
        return l.find("\"delivery_ack\"") != std::string_view::npos && ++acks == kDeliveries;
      });
      double secs = seconds_since(start);
      feeder.join();
      return acks == kDeliveries ? secs : 0.0;
    };
    std::string body = atb::app_server::app_server_prompt_body("Trellan message from alice to bob:\n\nhello");
    auto post = [&](auto& client, bool kept) {
      atb::net::HttpRequest r;
      r.method = "POST";
      r.url = server.base_url() + "/session/s1/prompt_async";
      r.headers.push_back({"Content-Type", "application/json"});
      r.body = body;
      r.timeout = std::chrono::seconds(30);
      r.reuse_connection = kept;
      r.stop_at_success_headers = true;
      return client(std::move(r)).ok();
    };
    // The reference: the same POSTs sent directly, one after another from
    // one thread, on one kept connection, each carried out on that thread by
    // the client the worker's program uses (the local one in the small
    // program, libcurl's in the main one).
    const bool small_program = app_server_command({})[0].ends_with("-headless");
    auto direct_kept_by = [&](bool local) {
      std::unique_ptr<atb::net::BlockingHttpClient> client;
      if (local) {
        client = std::make_unique<atb::net::LocalHttpClient>();
      } else {
        client = atb::net::CallerHttpClient::create();
      }
      auto send = [&](atb::net::HttpRequest r) { return client->send(std::move(r)); };
      auto begun = Clock::now();
      for (int i = 0; i < kDeliveries; ++i)
        if (!post(send, true)) return 0.0;
      return seconds_since(begun);
    };
    auto direct_kept = [&] { return direct_kept_by(small_program); };
    // For comparison only: the same loop in a process of its own, as the
    // worker is, so that it pays the round trips between two processes: what
    // no worker can go below.
    auto direct_kept_elsewhere = [&] {
      auto begun = Clock::now();
      const pid_t child = ::fork();
      if (child == 0) ::_exit(direct_kept() > 0 ? 0 : 1);
      int status = 0;
      if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return 0.0;
      return seconds_since(begun);
    };
    // For comparison only: each on a connection of its own, through the
    // client's transfer thread.
    auto direct_fresh = [&] {
      auto client = atb::net::HttpClient::create();
      auto send = [&](atb::net::HttpRequest r) { return atb::net::send_blocking(*client, std::move(r)); };
      auto begun = Clock::now();
      for (int i = 0; i < kDeliveries; ++i)
        if (!post(send, false)) return 0.0;
      return seconds_since(begun);
    };
    double worker_secs = 0, kept_secs = 0;
    int worker_rounds = 0, kept_rounds = 0;
    // More rounds than (a): a round is short, and one that a burst of load
    // elsewhere falls on moves a median of three.
    const int post_rounds = std::getenv("ATB_BENCH_ROUNDS") ? rounds : 7;
    atb_bench::RoundRatios post_ratios = atb_bench::alternate_rounds(
        post_rounds,
        [&] {
          double secs = via_worker();
          if (secs <= 0) return 0.0;
          worker_secs += secs;
          ++worker_rounds;
          return 1.0 / secs;
        },
        [&] {
          server.clear_requests();
          double secs = direct_kept();
          if (secs <= 0) return 0.0;
          kept_secs += secs;
          ++kept_rounds;
          return 1.0 / secs;
        });
    const double fresh = direct_fresh();
    const double curl_kept = direct_kept_by(false);
    const double elsewhere = direct_kept_elsewhere();
    const double worker_mean = worker_secs / std::max(worker_rounds, 1);
    const double kept_mean = kept_secs / std::max(kept_rounds, 1);
    state.counters["b_app_server_per_s"] = kDeliveries / worker_mean;
    post_ratios.report(state, "b_ratio_kept");
    std::printf(
        "(b) app-server: %d deliveries in %.2f s = %.0f/s; direct POSTs on one kept connection %.2f s = "
        "%.0f/s; median ratio of %zu rounds %.2f [%.2f..%.2f] (goal >= 0.80); direct POSTs on fresh "
        "connections %.2f s = %.0f/s; through libcurl on one kept connection %.2f s = %.0f/s (%s); "
        "the direct POSTs from a process of their own %.2f s = %.0f/s\n",
        kDeliveries, worker_mean, kDeliveries / worker_mean, kept_mean, kDeliveries / kept_mean,
        post_ratios.ratios.size(), post_ratios.median(), post_ratios.lowest(), post_ratios.highest(), fresh,
        kDeliveries / fresh, curl_kept, kDeliveries / curl_kept,
        small_program ? "the worker's small program posts with the local client" : "the worker posts with libcurl",
        elsewhere, kDeliveries / elsewhere);
#else
    std::printf("(b) app-server: built without the test fakes; not measured\n");
#endif

    // (c) idle: each has answered one ping.
    Child headless(headless_command({"claude"}), {agents.path_var()});
    Child app_server(
        app_server_command({"--protocol", "opencode", "--endpoint", "http://127.0.0.1:9", "--session-id", "s1"}),
        {});
    for (const Child* w : {&headless, &app_server}) {
      w->send(frame_line("ping", {{"ts_ms", 1}}, "p"));
      w->read_lines([](std::string_view) { return true; });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const auto& [name, w] : {std::pair{"headless", &headless}, std::pair{"app-server", &app_server}}) {
      long rss = atb_bench::resident_kib(w->pid);
      state.counters[std::string("c_") + name + "_rss_KiB"] = static_cast<double>(rss);
      // Most of it is pages of shared libraries, counted again in every process that maps them.
      const long threads = atb_bench::process_threads(w->pid);
      state.counters[std::string("c_") + name + "_threads"] = static_cast<double>(threads);
      std::printf(
          "(c) idle %s: %ld threads, resident %ld KiB (goal <= 8192 KiB), of which private %ld KiB; "
          "proportional %ld KiB\n",
          name, threads, rss, atb_bench::proc_field(w->pid, "status", "RssAnon"),
          atb_bench::proc_field(w->pid, "smaps_rollup", "Pss"));
    }
  }
}
BENCHMARK(BM_HeadlessWorkers)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
