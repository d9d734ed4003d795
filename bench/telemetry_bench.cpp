// Cost of recording one usage event: with the capture endpoint stalled (one
// request hangs, everything else piles up in the queue) against a sender that
// is idle between events. Goal: stalled / idle <= 1.1; no producer waits.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

#include "broker/telemetry/client_state.hpp"
#include "broker/telemetry/settings.hpp"
#include "broker/telemetry/telemetry.hpp"

namespace {

using namespace atb::telemetry;

// A listener that never accepts: connections complete in the kernel and
// their requests are never answered.
struct StalledEndpoint {
  int fd = -1;
  int port = 0;
  StalledEndpoint() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~StalledEndpoint() { ::close(fd); }
};

struct Runtime {
  boost::asio::io_context context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{context.get_executor()};
  std::thread thread{[this] { context.run(); }};
  ~Runtime() {
    guard.reset();
    context.stop();
    thread.join();
  }
};

TelemetryClient client_for(boost::asio::io_context& context, const std::string& url) {
  auto state = std::make_shared<TelemetryClient::State>();
  state->api_key = "phc_bench";
  state->identity.distinct_id = std::string(64, 'a');
  state->identity.os_version = "6.1.0";
  state->sender = CaptureSender::start(context, url);
  return TelemetryClient(std::move(state));
}

void record(benchmark::State& st, const TelemetryClient& client) {
  for (auto _ : st) track_event(client, AgentSpawn{"codex", "pty", TelemetrySource::Agent, true, false});
  st.SetItemsProcessed(st.iterations());
}

void BM_TrackEvent_EndpointStalled(benchmark::State& st) {
  StalledEndpoint endpoint;
  Runtime rt;
  TelemetryClient client =
      client_for(rt.context, capture_url("http://127.0.0.1:" + std::to_string(endpoint.port)));
  record(st, client);
}

// Each request fails before any traffic, so the sender sleeps between events.
void BM_TrackEvent_SenderIdle(benchmark::State& st) {
  Runtime rt;
  TelemetryClient client = client_for(rt.context, "unusable url");
  record(st, client);
}

BENCHMARK(BM_TrackEvent_EndpointStalled)->Iterations(200000)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_TrackEvent_SenderIdle)->Iterations(200000)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace
