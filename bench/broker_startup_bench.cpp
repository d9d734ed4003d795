// Start-up of `init` as a whole process against `fake-vossmere --service`,
// in one run of five starts: (a) from exec to the listening line and to a
// ready `/health` (the full API's answer, naming the workspace), each as a
// ratio to an exec of `--version` (goals: listening <= 2x, ready <= 10x);
// (b) resident memory of the ready, idle broker (goal: <= 24 MiB).
//
// Every wait has a deadline, and each broker is ended over its parent
// protocol on standard input ("hello", then "shutdown"): the loop reads
// that only once start-up is over, so no stop can race the installation of
// signal handlers. A broker that does not end in time is killed with its
// process group and the run reports an error instead of hanging.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/blocking_child.hpp"
#include "process_probe.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using atb::child::BlockingChild;
using atb::child::ChildCommand;
using atb::child::Stdio;

constexpr int kStarts = 5;
constexpr auto kStepLimit = 30s;

std::string beside(const std::string& rel) {
  auto exe = fs::read_symlink("/proc/self/exe").parent_path();
  return (exe / rel).lexically_normal().string();
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Lines of a child's output, each wait bounded by a deadline.
class Lines {
 public:
  explicit Lines(int fd) : fd_(fd) {}
  ~Lines() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The first line containing `needle`; none at the end of output or the deadline.
  std::optional<std::string> until(const std::string& needle, Clock::time_point deadline) {
    for (;;) {
      for (size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (line.find(needle) != std::string::npos) return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

// One GET of /health on the loopback port; the body, or none.
std::optional<std::string> get_health(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET /health HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n\r\n";
    if (atb::child::write_all_fd(fd, request.data(), request.size())) {
      char chunk[4096];
      for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;)
        answer.append(chunk, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  auto body = answer.find("\r\n\r\n");
  if (answer.rfind("HTTP/1.1 200", 0) != 0 || body == std::string::npos) return std::nullopt;
  return answer.substr(body + 4);
}

// `fake-vossmere --service` for the whole run.
struct FakeService {
  std::optional<BlockingChild> child;
  int port = 0;
  std::string error;
  FakeService() {
    ChildCommand c{beside("../tests/fake-vossmere"), {"--service"}};
    c.stdout_mode = Stdio::Pipe;
    auto started = BlockingChild::spawn(c);
    if (!started.ok()) {
      error = "fake-vossmere: " + started.error().chain_text();
      return;
    }
    child.emplace(std::move(started).value());
    Lines out(child->take_stdout());
    auto line = out.until("port ", Clock::now() + kStepLimit);
    if (!line) {
      error = "fake-vossmere did not report its port";
      return;
    }
    port = std::stoi(line->substr(line->find("port ") + 5));
  }
  ~FakeService() {
    if (child) {
      child->kill();
      child->wait();
    }
  }
};

struct StartTimes {
  double version_ms = 0;
  double listening_ms = 0;
  double ready_ms = 0;
  long rss_kib = 0;
};

std::optional<double> version_exec_ms() {
  ChildCommand c{beside("../agent-trellan-broker"), {"--version"}};
  c.stdout_mode = Stdio::Pipe;
  auto t0 = Clock::now();
  auto started = BlockingChild::spawn(c);
  if (!started.ok()) return std::nullopt;
  Lines out(started->take_stdout());
  (void)out.until("\x01", t0 + kStepLimit);  // to the end of its output
  auto status = started->wait(kStepLimit);
  if (!status) {
    started->kill();
    started->wait();
    return std::nullopt;
  }
  return ms_between(t0, Clock::now());
}

// One start of `init`, measured, then ended over its standard input.
std::variant<StartTimes, std::string> one_start(int service_port, const fs::path& root, int index) {
  fs::path home = root / ("home-" + std::to_string(index));
  fs::path project = root / ("project-" + std::to_string(index));
  fs::create_directories(home);
  fs::create_directories(project);
  ChildCommand c{beside("../agent-trellan-broker"), {"init", "--name", "bench-" + std::to_string(index)}};
  atb::child::EnvList overrides = {{"HOME", home.string()},
                                   {"TMPDIR", root.string()},
                                   {"XDG_DATA_HOME", (home / "data").string()},
                                   {"VOSSMERE_BASE_URL", "http://127.0.0.1:" + std::to_string(service_port)},
                                   {"USER", "bench"},
                                   {"AGENT_TRELLAN_TELEMETRY_DISABLED", "1"},
                                   {"AGENT_TRELLAN_BROKER_LOG", "off"}};
  atb::child::EnvList env;
  for (auto& kv : atb::child::environment_with(overrides))
    if (kv.first.rfind("TRELLAN_", 0) != 0 && kv.first != "VOSSMERE_WS_URL" &&
        kv.first != "AGENT_TRELLAN_DISABLE_VOSSMERE" && kv.first != "LOCALAPPDATA")
      env.push_back(std::move(kv));
  c.env = std::move(env);
  c.cwd = project;
  c.stdin_mode = c.stdout_mode = Stdio::Pipe;
  auto t0 = Clock::now();
  auto started = BlockingChild::spawn(c);
  if (!started.ok()) return "init: " + started.error().chain_text();
  BlockingChild& broker = started.value();
  int in = broker.take_stdin();
  Lines out(broker.take_stdout());
  auto finish = [&](std::string error) -> std::variant<StartTimes, std::string> {
    ::close(in);
    broker.kill();
    broker.wait();
    return error;
  };

  StartTimes t;
  auto listening = out.until("API listening on http://", t0 + kStepLimit);
  if (!listening) return finish("no listening line");
  t.listening_ms = ms_between(t0, Clock::now());
  int port = std::stoi(listening->substr(listening->rfind(':') + 1));
  // Ready: the full API's health names the workspace (the start-up API's says "ws_unknown").
  for (;;) {
    if (Clock::now() > t0 + kStepLimit) return finish("health never became ready");
    auto body = get_health(port);
    if (body) {
      auto health = nlohmann::json::parse(*body, nullptr, false);
      if (health.is_object() && health.value("workspaceId", "ws_unknown") != "ws_unknown") break;
    }
    std::this_thread::sleep_for(1ms);
  }
  t.ready_ms = ms_between(t0, Clock::now());

  // The loop answers only once start-up is done: from then on it is idle.
  const std::string hello = R"({"payload":{},"request_id":"b1","type":"hello","v":2})"
                            "\n";
  if (!atb::child::write_all_fd(in, hello.data(), hello.size())) return finish("stdin closed");
  if (!out.until(R"("request_id":"b1")", Clock::now() + kStepLimit)) return finish("no greeting answer");
  t.rss_kib = atb_bench::resident_kib(broker.pid());
  const std::string shutdown = R"({"payload":{},"request_id":"b2","type":"shutdown","v":2})"
                               "\n";
  (void)atb::child::write_all_fd(in, shutdown.data(), shutdown.size());
  auto status = broker.wait(kStepLimit);
  ::close(in);
  if (!status) return finish("broker did not end after shutdown");
  if (!status->success()) return "broker ended with " + status->describe();
  return t;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_BrokerStartup(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  FakeService service;
  if (!service.error.empty()) {
    state.SkipWithError(service.error.c_str());
    return;
  }
  char tmpl[] = "/tmp/atb-startup-bench-XXXXXX";
  fs::path root = ::mkdtemp(tmpl);
  std::vector<double> version, listening, ready;
  long rss = 0;
  int index = 0;
  for (auto _ : state) {
    for (int i = 0; i < kStarts; ++i) {
      auto v = version_exec_ms();
      if (!v) {
        state.SkipWithError("--version did not run");
        break;
      }
      version.push_back(*v);
      auto start = one_start(service.port, root, index++);
      if (auto* error = std::get_if<std::string>(&start)) {
        state.SkipWithError(error->c_str());
        break;
      }
      auto& t = std::get<StartTimes>(start);
      listening.push_back(t.listening_ms);
      ready.push_back(t.ready_ms);
      rss = std::max(rss, t.rss_kib);
    }
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  if (version.empty() || listening.size() != version.size()) return;
  double v = median(version);
  state.counters["a_version_exec_ms"] = v;
  state.counters["a_listening_ms"] = median(listening);
  state.counters["a_ready_ms"] = median(ready);
  state.counters["a_listening_ratio"] = median(listening) / v;
  state.counters["a_ready_ratio"] = median(ready) / v;
  state.counters["b_idle_rss_MiB"] = static_cast<double>(rss) / 1024.0;
}

}  // namespace

BENCHMARK(BM_BrokerStartup)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
