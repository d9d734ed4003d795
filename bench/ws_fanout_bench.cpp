// Dashboard fan-out: 100 `/ws` clients on the local API's own server (the
// router, the HTTP server, the broadcast task and the replay buffer wired as
// start-up wires them), events pushed into the outbound queue in this
// process; against a minimal Beast WebSocket broadcaster writing the same
// texts to the same number of clients on the same number of threads.
//
// (a) top events/s: the highest paced rate at which every client receives
//     every event and the last one within kKeepUpLimit of the last push, so
//     no backlog builds up (a client the broadcast ring left behind misses
//     events and fails the rate);
//     eps_ratio = ours / minimal (goal >= 0.8).
// (b) p99 push-to-receive latency over all clients at a rate below
//     saturation: half of our own top rate, at most 1,000 events/s, the
//     same rate for both; p99_ratio = ours / minimal (goal <= 1.25).
// Both sides run in alternating rounds; the ratios are the medians of the
// rounds' ratios.
// (c) BM_WsBurstMemory: a whole broker (`init` against `fake-vossmere`) whose
//     headless agent prints a 50 MiB burst while one `/ws` client reads a
//     message a millisecond; the broker's resident memory (VmRSS from /proc)
//     before the burst, at its peak, and 2 s and 10 s after the slow client
//     has read the end of it (goal: back within a few MiB of before).

#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "alternating_rounds.hpp"
#include "broker/listen_api/build_router.hpp"
#include "broker/listen_api/event_broadcast.hpp"
#include "broker/listen_api/http_server.hpp"
#include "broker/protocol/broker_event.hpp"
#include "net/strand.hpp"
#include "broker/loop_messages/io.hpp"
#include "process_probe.hpp"

#ifdef ATB_BENCH_HAS_FAKES
#include <fstream>

#include "e2e/listen_api/api_broker.hpp"
#include "fakes/ws_test_client.hpp"
#endif

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kClients = 100;
constexpr std::size_t kServerThreads = 3;
constexpr std::size_t kClientThreads = 3;
constexpr auto kTrialLength = 500ms;
constexpr auto kKeepUpLimit = 50ms;
constexpr auto kDrainLimit = 1s;
constexpr double kStartRate = 125;  // well below where a loaded machine saturates
constexpr double kLowestRate = 50;
constexpr double kRateCap = 256000;
constexpr int kBisections = 3;
constexpr double kLatencyRate = 1000;  // at most; below saturation (see BM_WsFanoutLatency)
constexpr int kRounds = 3;
constexpr auto kLatencyLength = 2s;
constexpr const char* kKey = "bench-key";

class Threads {
 public:
  explicit Threads(std::size_t n) : work_(ioc_.get_executor()) {
    for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~Threads() { stop(); }
  void stop() {
    ioc_.stop();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  asio::io_context& ioc() { return ioc_; }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The event pushed: an inbound message of realistic size. Its text on the
// wire carries the number the replay buffer gives it.
nlohmann::json event_payload(std::uint64_t index) {
  return nlohmann::json{
      {"kind", atb::protocol::event_kind::kTrellanInbound},
      {"event_id", "evt_" + std::to_string(index)},
      {"from", "bench-sender"},
      {"target", "#general"},
      {"thread_id", nullptr},
      {"body", "status update: the build finished, 812 tests passed, nothing left to review today"}};
}

// The numbers of one trial: pushes are indexed from `base` on.
struct Trial {
  std::atomic<std::uint64_t> base{0};
  std::atomic<std::uint64_t> count{0};
  std::vector<std::atomic<std::int64_t>> pushed_ns;
  explicit Trial(std::size_t capacity) : pushed_ns(capacity) {}
};

struct Client {
  std::mutex mu;
  std::uint64_t received = 0;
  std::int64_t worst_ns = 0;
  std::vector<std::int64_t> latencies_ns;
  std::atomic<bool> connected{false};

  void reset() {
    std::lock_guard l(mu);
    received = 0;
    worst_ns = 0;
    latencies_ns.clear();
  }
};

std::optional<std::uint64_t> seq_of(std::string_view text) {
  auto at = text.find("\"seq\":");
  if (at == std::string_view::npos) return std::nullopt;
  std::uint64_t v = 0;
  bool any = false;
  for (std::size_t i = at + 6; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, any = true)
    v = v * 10 + static_cast<std::uint64_t>(text[i] - '0');
  if (!any) return std::nullopt;
  return v;
}

void record(Client& client, Trial& trial, std::uint64_t seq, std::int64_t at_ns) {
  std::lock_guard l(client.mu);
  // The count is published last: a count read means its base is the trial's.
  const auto count = trial.count.load(std::memory_order_acquire);
  const auto base = trial.base.load(std::memory_order_acquire);
  if (seq < base || seq >= base + count) return;
  const auto pushed = trial.pushed_ns[seq - base].load(std::memory_order_acquire);
  if (pushed == 0) return;
  const auto latency = at_ns - pushed;
  ++client.received;
  client.worst_ns = std::max(client.worst_ns, latency);
  client.latencies_ns.push_back(latency);
}

asio::awaitable<void> run_client(Client& client, Trial& trial, std::uint16_t port) {
  websocket::stream<beast::tcp_stream> ws(co_await asio::this_coro::executor);
  auto connecting = beast::get_lowest_layer(ws).async_connect(
      tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::as_tuple(asio::use_awaitable));
  auto [cec] = co_await std::move(connecting);
  if (cec) co_return;
  beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
  ws.set_option(
      websocket::stream_base::decorator([](websocket::request_type& req) { req.set("X-API-Key", kKey); }));
  auto shaking = ws.async_handshake("127.0.0.1", "/ws", asio::as_tuple(asio::use_awaitable));
  auto [hec] = co_await std::move(shaking);
  if (hec) co_return;
  client.connected.store(true);
  beast::flat_buffer buffer;
  for (;;) {
    auto reading = ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    auto [rec, n] = co_await std::move(reading);
    if (rec) co_return;
    const auto at = now_ns();
    const auto data = buffer.cdata();
    auto seq = seq_of(std::string_view(static_cast<const char*>(data.data()), data.size()));
    if (seq) record(client, trial, *seq, at);
    buffer.consume(buffer.size());
  }
}

// The server side of one case: where the clients connect and how an event
// is pushed; `next_seq` is the number the next push will carry.
struct Target {
  std::uint16_t port = 0;
  std::function<std::uint64_t()> next_seq;
  std::function<void(std::uint64_t seq, std::uint64_t index, Trial& trial, std::uint64_t slot)> push;
  // True once every push so far has been taken up by the server.
  std::function<bool(std::uint64_t last_seq)> caught_up;
};

// The broker's path: outbound queue -> broadcast task -> replay buffer ->
// broadcast channel -> one connection task per dashboard.
class OurServer {
 public:
  OurServer()
      : threads_(kServerThreads),
        broadcast_(atb::net::make_broadcast_sender<atb::listen_api::DashboardText>(
            atb::listen_api::kDashboardBroadcastCapacity)),
        replay_(atb::listen_api::kReplayCapacity) {
    atb::listen_api::ApiStateInput input;
    auto requests = atb::net::make_channel<atb::runtime::ListenApiRequest>(atb::runtime::kApiRequestCapacity);
    loop_ = std::move(requests.receiver);
    input.request_tx = std::move(requests.sender);
    input.events_tx = broadcast_;
    input.replay = replay_;
    auto router = atb::listen_api::listen_api_router(std::move(input), std::string(kKey));
    auto frames =
        atb::net::make_channel<atb::protocol::ProtocolEnvelope>(atb::runtime::kBrokerOutboundCapacity);
    frames_ = std::move(frames.sender);
    asio::co_spawn(atb::net::own_strand(threads_.ioc()),
                   atb::listen_api::event_broadcast_task(std::move(frames.receiver), broadcast_, replay_),
                   asio::detached);
    tcp::acceptor acceptor(threads_.ioc(), {asio::ip::make_address("127.0.0.1"), 0});
    port_ = acceptor.local_endpoint().port();
    asio::co_spawn(threads_.ioc(), atb::listen_api::run_http_api_server(std::move(acceptor), router),
                   asio::detached);
  }

  ~OurServer() { threads_.stop(); }

  Target target() {
    Target t;
    t.port = port_;
    t.next_seq = [this] { return replay_.latest_seq() + 1; };
    t.push = [this](std::uint64_t, std::uint64_t index, Trial& trial, std::uint64_t slot) {
      atb::protocol::ProtocolEnvelope frame;
      frame.type = "event";
      frame.payload = event_payload(index);
      trial.pushed_ns[slot].store(now_ns(), std::memory_order_release);
      frames_.send_blocking(std::move(frame));
    };
    t.caught_up = [this](std::uint64_t last_seq) { return replay_.latest_seq() >= last_seq; };
    return t;
  }

 private:
  Threads threads_;
  atb::listen_api::DashboardSender broadcast_;
  atb::listen_api::ReplayBuffer replay_;
  atb::runtime::FrameSender frames_;
  atb::net::Receiver<atb::runtime::ListenApiRequest> loop_;
  std::uint16_t port_ = 0;
};

// The reference: each connection on its strand with a queue of shared
// texts, one write at a time; a push posts the text to every connection.
class MinimalBroadcaster {
 public:
  MinimalBroadcaster()
      : threads_(kServerThreads), acceptor_(threads_.ioc(), {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(threads_.ioc(), accept_loop(), asio::detached);
  }

  ~MinimalBroadcaster() { threads_.stop(); }

  Target target() {
    Target t;
    t.port = acceptor_.local_endpoint().port();
    t.next_seq = [this] { return next_seq_; };
    t.push = [this](std::uint64_t seq, std::uint64_t index, Trial& trial, std::uint64_t slot) {
      auto payload = event_payload(index);
      payload["seq"] = seq;
      auto text = atb::listen_api::event_text(payload);
      next_seq_ = seq + 1;
      trial.pushed_ns[slot].store(now_ns(), std::memory_order_release);
      broadcast(std::move(text));
    };
    t.caught_up = [](std::uint64_t) { return true; };
    return t;
  }

 private:
  struct Session : std::enable_shared_from_this<Session> {
    explicit Session(tcp::socket socket) : ws(std::move(socket)) {}
    websocket::stream<beast::tcp_stream> ws;
    std::deque<std::shared_ptr<const std::string>> queue;

    void send(std::shared_ptr<const std::string> text) {
      asio::post(ws.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
        self->queue.push_back(std::move(text));
        if (self->queue.size() == 1) self->write_next();
      });
    }
    void write_next() {
      ws.text(true);
      ws.async_write(asio::buffer(*queue.front()),
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return;
                       self->queue.pop_front();
                       if (!self->queue.empty()) self->write_next();
                     });
    }
  };

  void broadcast(std::shared_ptr<const std::string> text) {
    std::lock_guard l(mu_);
    for (auto& s : sessions_) s->send(text);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto accepting =
          acceptor_.async_accept(asio::make_strand(threads_.ioc()), asio::as_tuple(asio::use_awaitable));
      auto [ec, socket] = co_await std::move(accepting);
      if (ec) co_return;
      socket.set_option(tcp::no_delay(true), ec);
      auto session = std::make_shared<Session>(std::move(socket));
      asio::co_spawn(session->ws.get_executor(), start(session), asio::detached);
    }
  }

  asio::awaitable<void> start(std::shared_ptr<Session> session) {
    auto accepting = session->ws.async_accept(asio::as_tuple(asio::use_awaitable));
    auto [ec] = co_await std::move(accepting);
    if (ec) co_return;
    std::lock_guard l(mu_);
    sessions_.push_back(std::move(session));
  }

  Threads threads_;
  tcp::acceptor acceptor_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Session>> sessions_;
  std::uint64_t next_seq_ = 1;  // the pushing thread's own
};

struct TrialResult {
  bool all_received = false;
  Clock::duration drain{};  // from the last push until every client had every event
  std::int64_t worst_ns = 0;
  std::vector<std::int64_t> latencies_ns;
  bool kept_up() const { return all_received && drain <= kKeepUpLimit; }
};

class FanOut {
 public:
  explicit FanOut(Target target)
      : target_(std::move(target)), trial_(capacity()), clients_threads_(kClientThreads) {
    for (std::size_t i = 0; i < kClients; ++i) clients_.push_back(std::make_unique<Client>());
    for (auto& c : clients_)
      asio::co_spawn(asio::make_strand(clients_threads_.ioc()), run_client(*c, trial_, target_.port),
                     asio::detached);
  }

  // Every client connected and receiving: small trials until one reaches all.
  bool warm_up() {
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
      bool all = std::all_of(clients_.begin(), clients_.end(), [](auto& c) { return c->connected.load(); });
      if (all && run(kStartRate, 100ms).all_received) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Events at `rate` per second for `length`, paced; then the wait for delivery.
  TrialResult run(double rate, Clock::duration length) {
    const auto count = static_cast<std::uint64_t>(rate * std::chrono::duration<double>(length).count());
    const auto base = target_.next_seq();
    trial_.count.store(0, std::memory_order_release);
    for (auto& c : clients_) c->reset();
    for (std::uint64_t i = 0; i < count; ++i) trial_.pushed_ns[i].store(0, std::memory_order_relaxed);
    trial_.base.store(base, std::memory_order_release);
    trial_.count.store(count, std::memory_order_release);
    const auto start = Clock::now();
    for (std::uint64_t i = 0; i < count; ++i) {
      const auto due =
          start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i / rate));
      if (Clock::now() < due) std::this_thread::sleep_until(due);
      target_.push(base + i, pushes_++, trial_, i);
    }
    const auto pushed_all = Clock::now();
    const auto deadline = pushed_all + kDrainLimit;
    auto delivered = [&] {
      for (auto& c : clients_) {
        std::lock_guard l(c->mu);
        if (c->received < count) return false;
      }
      return true;
    };
    while (!delivered() && Clock::now() < deadline) std::this_thread::sleep_for(200us);
    const auto drain = Clock::now() - pushed_all;
    // The next trial's numbers follow every push of this one.
    while (!target_.caught_up(base + count - 1) && Clock::now() < deadline + 5s)
      std::this_thread::sleep_for(1ms);
    TrialResult r;
    r.drain = drain;
    r.all_received = true;
    for (auto& c : clients_) {
      std::lock_guard l(c->mu);
      r.all_received = r.all_received && c->received == count;
      r.worst_ns = std::max(r.worst_ns, c->worst_ns);
      r.latencies_ns.insert(r.latencies_ns.end(), c->latencies_ns.begin(), c->latencies_ns.end());
    }
    // Let what a failed trial left in flight settle before the next.
    if (!r.kept_up()) std::this_thread::sleep_for(200ms);
    return r;
  }

  // The highest rate that keeps up: doubling, then a few bisections.
  double top_rate() {
    double pass = 0, fail = 0;
    for (double rate = kStartRate; rate <= kRateCap; rate *= 2) {
      if (!run(rate, kTrialLength).kept_up()) {
        fail = rate;
        break;
      }
      pass = rate;
    }
    if (fail == 0) return pass;
    double low = pass, high = fail;
    for (int i = 0; i < kBisections; ++i) {
      const double mid = (low + high) / 2;
      if (run(mid, kTrialLength).kept_up())
        low = mid;
      else
        high = mid;
    }
    return low;
  }

  double p99_us(double rate, Clock::duration length) {
    auto r = run(rate, length);
    if (r.latencies_ns.empty()) return 0;
    std::sort(r.latencies_ns.begin(), r.latencies_ns.end());
    const auto at = static_cast<std::size_t>(0.99 * static_cast<double>(r.latencies_ns.size() - 1));
    return static_cast<double>(r.latencies_ns[at]) / 1000.0;
  }

 private:
  static std::size_t capacity() {
    const double most = std::max(kRateCap * std::chrono::duration<double>(kTrialLength).count(),
                                 kLatencyRate * std::chrono::duration<double>(kLatencyLength).count());
    return static_cast<std::size_t>(most) + 1;
  }

  Target target_;
  Trial trial_;
  std::vector<std::unique_ptr<Client>> clients_;
  Threads clients_threads_;  // stopped before the clients go
  std::uint64_t pushes_ = 0;
};

// One side measured: a fresh server and its clients; false when they never all received.
template <class Server, class F>
bool measure_side(benchmark::State& state, const char* name, F&& measure, double& out) {
  Server server;
  FanOut fan(server.target());
  if (!fan.warm_up()) {
    state.SkipWithError((std::string(name) + ": the clients never all received").c_str());
    return false;
  }
  out = measure(fan);
  return true;
}

// Both servers in alternating rounds (which goes first swaps every round);
// `ours` and `minimal` get each round's figures.
template <class F>
bool measure_rounds(benchmark::State& state, F&& measure, std::vector<double>& ours,
                    std::vector<double>& minimal) {
  bool ok = true;
  auto our_side = [&] {
    double v = 0;
    ok = ok && measure_side<OurServer>(state, "the local API's /ws", measure, v);
    ours.push_back(v);
    return 1.0;
  };
  auto minimal_side = [&] {
    double v = 0;
    ok = ok && measure_side<MinimalBroadcaster>(state, "the minimal broadcaster", measure, v);
    minimal.push_back(v);
    return 1.0;
  };
  atb_bench::alternate_rounds(kRounds, our_side, minimal_side);
  return ok;
}

double median_of(std::vector<double> v) {
  atb_bench::RoundRatios m;
  m.ratios = std::move(v);
  return m.median();
}

atb_bench::RoundRatios ratios_of(const std::vector<double>& ours, const std::vector<double>& minimal) {
  atb_bench::RoundRatios r;
  for (std::size_t i = 0; i < ours.size() && i < minimal.size(); ++i)
    if (minimal[i] > 0) r.ratios.push_back(ours[i] / minimal[i]);
  return r;
}

void BM_WsFanoutTopRate(benchmark::State& state) {
  std::vector<double> ours, minimal;
  for (auto _ : state)
    if (!measure_rounds(state, [](FanOut& f) { return f.top_rate(); }, ours, minimal)) return;
  state.counters["ours_eps"] = median_of(ours);
  state.counters["minimal_eps"] = median_of(minimal);
  ratios_of(ours, minimal).report(state, "eps_ratio");
}

// Latency where neither side builds a backlog: at half of our own top rate
// (found first, on a server of its own), at most kLatencyRate.
void BM_WsFanoutLatency(benchmark::State& state) {
  std::vector<double> ours, minimal;
  double rate = kLatencyRate;
  for (auto _ : state) {
    double top = 0;
    if (!measure_side<OurServer>(state, "the local API's /ws", [](FanOut& f) { return f.top_rate(); }, top))
      return;
    rate = std::max(kLowestRate, std::min(kLatencyRate, top / 2));
    if (!measure_rounds(state, [rate](FanOut& f) { return f.p99_us(rate, kLatencyLength); }, ours, minimal))
      return;
  }
  state.counters["rate_eps"] = rate;
  state.counters["ours_p99_us"] = median_of(ours);
  state.counters["minimal_p99_us"] = median_of(minimal);
  ratios_of(ours, minimal).report(state, "p99_ratio");
}

#ifdef ATB_BENCH_HAS_FAKES

void BM_WsBurstMemory(benchmark::State& state) {
  constexpr int kLines = 6400;
  constexpr int kLineBytes = 8192;  // 6400 x 8 KiB = 50 MiB
  using atb_test::kApiKey;
  for (auto _ : state) {
    atb_test::TempDir agents;
    const std::string bin = agents.path() + "/bin";
    std::filesystem::create_directories(bin);
    std::filesystem::create_symlink(std::string(ATB_FAKES_DIR) + "/fake-headless-agent", bin + "/claude");
    atb_test::ApiBroker broker({}, {{"PATH", bin + ":/usr/bin:/bin"},
                                    {"IS_SANDBOX", "1"},  // the fake agent runs as whoever runs this
                                    {"FAKE_HEADLESS_LINES", std::to_string(kLines)},
                                    {"FAKE_HEADLESS_LINE_BYTES", std::to_string(kLineBytes)}});
    if (!broker.started()) {
      state.SkipWithError("the broker did not start");
      return;
    }
    const pid_t pid = broker.process().pid();
    auto spawned = broker.call("POST", "/api/spawn",
                               nlohmann::json{{"name", "burst"}, {"runtime", "headless"}, {"provider", "claude"},
                                              {"skip_trellan_prompt", true}}
                                   .dump());
    if (spawned.status != 200) {
      state.SkipWithError(("the spawn was refused: " + spawned.body).c_str());
      return;
    }
    auto [slow, refused] =
        atb_test::WsTestClient::connect(static_cast<std::uint16_t>(broker.port()), "/ws", {{"X-API-Key", kApiKey}});
    if (!slow) {
      state.SkipWithError("/ws refused the client");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long before = atb_bench::resident_kib(pid);
    atb_bench::PeakResident sampler(pid, before, std::chrono::milliseconds(20));
    const auto started = std::chrono::steady_clock::now();
    auto sent = broker.call("POST", "/api/send", nlohmann::json{{"to", "burst"}, {"text", "go"}}.dump());
    std::uint64_t streamed = 0, skipped = 0;
    bool ended = false;
    while (sent.status == 200 && !ended && std::chrono::steady_clock::now() - started < std::chrono::minutes(3)) {
      auto got = slow->next_message(std::chrono::seconds(60));
      if (!got) break;
      auto e = nlohmann::json::parse(got->data, nullptr, false);
      const std::string kind = e.is_object() ? e.value("kind", "") : "";
      if (kind == "worker_stream") ++streamed;
      if (kind == "live_gap") skipped += e.value("skipped", std::uint64_t{0});
      ended = kind == "delivery_verified" && e.value("name", "") == "burst";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double burst_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long after_2s = atb_bench::resident_kib(pid);
    std::this_thread::sleep_for(std::chrono::seconds(8));
    const long after_10s = atb_bench::resident_kib(pid);
    sampler.stop();
    const long peak = sampler.peak();
    if (!ended) {
      state.SkipWithError("the slow client never read the end of the burst");
      return;
    }
    std::printf("broker memory through a 50 MiB burst read by a slow /ws client (%.1f s; %llu output events read, "
                "%llu events told as lost):\n  before %.1f MiB, peak %.1f MiB, 2 s after %.1f MiB, 10 s after %.1f MiB\n",
                burst_s, static_cast<unsigned long long>(streamed), static_cast<unsigned long long>(skipped),
                before / 1024.0, peak / 1024.0, after_2s / 1024.0, after_10s / 1024.0);
    state.counters["before_mib"] = before / 1024.0;
    state.counters["peak_mib"] = peak / 1024.0;
    state.counters["after_2s_mib"] = after_2s / 1024.0;
    state.counters["after_10s_mib"] = after_10s / 1024.0;
  }
}
BENCHMARK(BM_WsBurstMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

#endif  // ATB_BENCH_HAS_FAKES

BENCHMARK(BM_WsFanoutTopRate)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WsFanoutLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
