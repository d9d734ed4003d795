// The local API of the real broker process (`init` against
// `fake-vossmere --service`, with an API key) under a closed-loop keep-alive
// load of Beast clients at 1 and 64 connections, for GET /health and the
// key-checked GET /api/session; in the same run a minimal Beast server with
// as many threads as the broker's runtime answers the very bytes captured
// from the broker. Rounds alternate between the two (which goes first swaps
// every round) so that a passing load on the machine hits both alike; each
// ratio is the median of the rounds' ratios. Counters give requests/s and
// p99 of each over all rounds and the ratios (goal: rps_ratio >= 0.8,
// p99_ratio <= 1.25).

#include <benchmark/benchmark.h>

// The broker fixtures come with the test equipment.
#ifdef ATB_BENCH_HAS_FAKES

#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "alternating_rounds.hpp"
#include "e2e/broker/broker_env.hpp"
#include "e2e/broker/fake_service_process.hpp"
#include "e2e/broker/http_probe.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// All connections of a load share these threads: with 64 connections, three threads drive 64
// coroutines.
constexpr std::size_t kClientThreads = 3;
// Length of one side's load in one round, so a case takes about 2 sides x 5 rounds x 1 s = 10 s of
// load.
constexpr auto kRunFor = 1000ms;
constexpr int kRounds = 5;
constexpr const char* kKey = "bench-key";

// A pool of n threads that all run one io_context. Both the minimal server and the load clients
// use it, each with a pool of its own, so their handlers never share a thread.
class Threads {
 public:
  explicit Threads(std::size_t n) : work_(ioc_.get_executor()) {
    for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  // The work guard is still held here, so without stop() the run() calls would not return and
  // join() would wait forever. Coroutines still suspended are not resumed to finish; their frames
  // go when the io_context is destroyed.
  ~Threads() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& ioc() { return ioc_; }

 private:
  asio::io_context ioc_;
  // Keeps run() from returning while nothing is queued; otherwise the threads, which start before
  // the first coroutine is spawned, could end at once.
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// The broker as a user runs it: its own home, logs to its daily file at the
// default level, the key set. Started on first use, ended with SIGTERM.
class RunningBroker {
 public:
  // Start-up takes two steps: wait for the listening port, then poll /health. A failure of either
  // is left in error_ with port_ still 0, so callers must check error() before they use port().
  RunningBroker() {
    auto o = atb_test::broker_options(dir_, fake_.base_url());
    o.env["TRELLAN_BROKER_API_KEY"] = kKey;
    o.env["AGENT_TRELLAN_BROKER_LOG"] = "file";
    o.env["RUST_LOG"] = "info";
    broker_ = std::make_unique<atb_test::BrokerProcess>(std::move(o));
    auto listening = broker_->wait_listening();
    if (!listening) {
      error_ = "the broker never listened";
      return;
    }
    // The full API has taken over once /health names the real workspace.
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
      // rfind(..., 0) == 0 tests for a prefix: only an answer that begins with a 200 status line
      // is parsed; anything else means another try after 20 ms, until the deadline.
      auto health = atb_test::http_exchange(*listening, atb_test::http_get("/health"));
      if (health && health->rfind("HTTP/1.1 200", 0) == 0 &&
          nlohmann::json::parse(atb_test::http_body(*health), nullptr, false).value("workspaceId", "") !=
              "ws_unknown") {
        port_ = static_cast<std::uint16_t>(*listening);
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    error_ = "the broker's API never became ready";
  }
  ~RunningBroker() {
    broker_->signal(SIGTERM);
    if (!broker_->wait_exit(30s)) broker_->signal(SIGKILL);
  }
  std::uint16_t port() const { return port_; }
  const std::string& error() const { return error_; }

 private:
  atb_test::FakeServiceProcess fake_;
  atb_test::TempDir dir_;
  // Declared after fake_ and dir_ because it is built from both; members are destroyed in reverse,
  // so the process object goes before the service and the folder it uses.
  std::unique_ptr<atb_test::BrokerProcess> broker_;
  std::uint16_t port_ = 0;
  std::string error_;
};

// One broker serves every case of the run. The static is built on the first call and destroyed at
// process exit, and a failed start is kept too: later cases see the same error() and skip without
// another wait.
RunningBroker& broker() {
  static RunningBroker running;
  return running;
}

// One whole answer (head and Content-Length body) off a keep-alive
// connection, byte for byte; empty on failure.
std::string capture_answer(std::uint16_t port, const std::string& request) {
  int fd = atb_test::connect_local(port);
  if (fd < 0) return {};
  std::string got;
  // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE. After a
  // short or failed send nothing is read, and the empty result tells the caller of the failure.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[16384];
    for (;;) {
      // The connection stays open after the answer, so its end has to be worked out from the head
      // rather than from end of stream. The search runs again after each recv because the head may
      // arrive in pieces.
      auto head_end = got.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::string head = got.substr(0, head_end);
        // Header names are case-insensitive, so only this copy is lowered; the captured bytes keep
        // their case.
        std::transform(head.begin(), head.end(), head.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        auto at = head.find("content-length:");
        // 15 is the length of "content-length:", and stoul skips the space after it. With no such
        // header the body counts as empty.
        std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 15));
        // The 4 is the blank line's "\r\n\r\n". With head_end at 100 and a length of 20 the answer
        // is whole at 124 bytes, and anything beyond is cut off.
        if (got.size() >= head_end + 4 + length) {
          got.resize(head_end + 4 + length);
          break;
        }
      }
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // A close or an error before the answer is whole discards what came, so a partial answer is
      // never replayed by the minimal server.
      if (n <= 0) {
        got.clear();
        break;
      }
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

// The minimal server: reads each request, writes the captured answer.
class MinimalServer {
 public:
  // Port 0 lets the system pick a free port, which port() then reads back from the acceptor.
  // threads_ must stay declared before acceptor_, which is built on its io_context.
  MinimalServer(std::size_t threads, std::string answer)
      : threads_(threads),
        answer_(std::make_shared<const std::string>(std::move(answer))),
        acceptor_(threads_.ioc(), {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(threads_.ioc(), accept_loop(), asio::detached);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  // Static, with its own socket and its own share of the answer, so a session touches no member of
  // the server. Every request gets the same bytes, whatever its target or key.
  static asio::awaitable<void> session(tcp::socket socket, std::shared_ptr<const std::string> answer) {
    beast::tcp_stream stream(std::move(socket));
    // Outlives the single request because a read may take in bytes of the next one; the request
    // object itself must be new each turn.
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      auto reading = http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
      auto [ec, n] = co_await std::move(reading);
      if (ec) co_return;
      auto writing = asio::async_write(stream, asio::buffer(*answer), asio::as_tuple(asio::use_awaitable));
      auto [wec, wn] = co_await std::move(writing);
      if (wec) co_return;
    }
  }
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto accepting = acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      auto [ec, socket] = co_await std::move(accepting);
      if (ec) co_return;
      // Turns off Nagle's delay, as the clients do on their side, so small writes go out at once
      // and do not distort the latencies.
      socket.set_option(tcp::no_delay(true), ec);
      // Each session has its own strand: its steps never overlap, while different sessions run in
      // parallel on the pool's threads.
      asio::co_spawn(asio::make_strand(threads_.ioc()), session(std::move(socket), answer_), asio::detached);
    }
  }

  Threads threads_;
  std::shared_ptr<const std::string> answer_;
  tcp::acceptor acceptor_;
};

struct Load {
  std::uint64_t requests = 0;
  bool failed = false;
  std::vector<double> latencies_us;
  double seconds = 0;

  // Used at two levels. Over connections, seconds is 0 in each and closed_loop sets the total
  // afterwards; over rounds the seconds add up, so rps() is all requests divided by all the time
  // measured.
  void add(const Load& other) {
    requests += other.requests;
    failed = failed || other.failed;
    latencies_us.insert(latencies_us.end(), other.latencies_us.begin(), other.latencies_us.end());
    seconds += other.seconds;
  }
  double rps() const { return seconds > 0 ? static_cast<double>(requests) / seconds : 0; }
  // Sorts the samples in place, so their order in time is lost. The index is rounded down: with
  // 1000 samples, 0.99 x 999 = 989.01 picks element 989. No samples give 0.
  double p99_us() {
    if (latencies_us.empty()) return 0;
    std::sort(latencies_us.begin(), latencies_us.end());
    return latencies_us[static_cast<std::size_t>(0.99 * static_cast<double>(latencies_us.size() - 1))];
  }
};

// One keep-alive connection: request, whole answer, next request, until the end.
asio::awaitable<void> closed_loop_connection(std::uint16_t port,
                                             const http::request<http::empty_body>& request,
                                             Clock::time_point until, Load& load) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  auto connecting = stream.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                         asio::as_tuple(asio::use_awaitable));
  auto [cec] = co_await std::move(connecting);
  if (cec) {
    load.failed = true;
    co_return;
  }
  stream.socket().set_option(tcp::no_delay(true));
  beast::flat_buffer buffer;
  // The clock is checked only between requests, so one begun just before the end is still finished
  // and counted.
  while (Clock::now() < until) {
    const auto start = Clock::now();
    auto writing = http::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
    auto [wec, wn] = co_await std::move(writing);
    http::response<http::string_body> response;
    auto reading = http::async_read(stream, buffer, response, asio::as_tuple(asio::use_awaitable));
    auto [rec, rn] = co_await std::move(reading);
    // Both results are checked after the read. A failed request adds neither a latency nor a
    // count, and the flag makes the whole case be skipped.
    if (wec || rec || response.result() != http::status::ok) {
      load.failed = true;
      co_return;
    }
    load.latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    ++load.requests;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

Load closed_loop(std::uint16_t port, const http::request<http::empty_body>& request, int connections) {
  Threads clients(kClientThreads);
  std::vector<Load> loads(static_cast<std::size_t>(connections));
  std::vector<std::future<void>> done;
  const auto start = Clock::now();
  const auto until = start + kRunFor;
  for (auto& load : loads)
    done.push_back(asio::co_spawn(asio::make_strand(clients.ioc()),
                                  closed_loop_connection(port, request, until, load), asio::use_future));
  // Waiting for every connection is what allows the coroutines to hold references to request and
  // loads, and lets the loads be summed without a lock.
  for (auto& d : done) d.get();
  Load total;
  for (auto& load : loads) total.add(load);
  // Measured to the last connection's finish, not taken as kRunFor, so requests that end after the
  // deadline do not inflate the rate.
  total.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return total;
}

void BM_LocalApiHttp(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  const int connections = static_cast<int>(state.range(0));
  const bool keyed = state.range(1) != 0;
  auto& running = broker();
  if (!running.error().empty()) {
    state.SkipWithError(running.error().c_str());
    return;
  }
  http::request<http::empty_body> request{http::verb::get, keyed ? "/api/session" : "/health", 11};
  request.set(http::field::host, "127.0.0.1");
  if (keyed) request.set("X-API-Key", kKey);
  // The same request as plain text, since capture_answer works on a bare socket; target and key
  // must match the Beast request above for the replayed answer to be the right one.
  std::string raw = "GET " + std::string(request.target()) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                    (keyed ? std::string("X-API-Key: ") + kKey + "\r\n" : std::string()) + "\r\n";
  std::string captured = capture_answer(running.port(), raw);
  if (captured.rfind("HTTP/1.1 200", 0) != 0) {
    state.SkipWithError("the broker's answer could not be captured");
    return;
  }
  // hardware_concurrency() may return 0 when the count is unknown; max keeps at least one thread.
  MinimalServer minimal(std::max(1u, std::thread::hardware_concurrency()), captured);

  Load ours, reference;
  atb_bench::RoundRatios rps, p99;
  for (auto _ : state) {
    // The p99 ratio pairs the two sides of each round as the rates do.
    std::vector<Load> ours_rounds, reference_rounds;
    rps = atb_bench::alternate_rounds(
        kRounds,
        [&] {
          ours_rounds.push_back(closed_loop(running.port(), request, connections));
          ours.add(ours_rounds.back());
          return ours_rounds.back().rps();
        },
        [&] {
          reference_rounds.push_back(closed_loop(minimal.port(), request, connections));
          reference.add(reference_rounds.back());
          return reference_rounds.back().rps();
        });
    // Pairs the i-th round of each side. A round whose reference p99 is 0 (no samples) is left
    // out, as it cannot be a divisor.
    for (std::size_t i = 0; i < ours_rounds.size() && i < reference_rounds.size(); ++i)
      if (reference_rounds[i].p99_us() > 0)
        p99.ratios.push_back(ours_rounds[i].p99_us() / reference_rounds[i].p99_us());
  }
  if (ours.failed || reference.failed) {
    state.SkipWithError("a connection failed during the load");
    return;
  }
  state.counters["api_rps"] = ours.rps();
  state.counters["minimal_rps"] = reference.rps();
  rps.report(state, "rps_ratio");
  // Computed once per side and kept, because each call sorts every round's samples together.
  const double ours_p99 = ours.p99_us(), reference_p99 = reference.p99_us();
  state.counters["api_p99_us"] = ours_p99;
  state.counters["minimal_p99_us"] = reference_p99;
  p99.report(state, "p99_ratio");
}

// The product gives four cases: 1 or 64 connections, without and with the key. One iteration is
// enough as the body repeats its own rounds, and real time is used because the load runs on other
// threads.
BENCHMARK(BM_LocalApiHttp)
    ->ArgsProduct({{1, 64}, {0, 1}})
    ->ArgNames({"connections", "keyed"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

#endif  // ATB_BENCH_HAS_FAKES
