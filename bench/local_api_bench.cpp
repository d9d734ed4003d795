// The local API's HTTP server against a minimal Beast server that answers
// the very bytes the API sends, both on the same number of threads, under a
// closed-loop keep-alive load at 1 and 64 connections. Counters give
// requests/s and p99 of each and their ratios (goal: rps_ratio >= 0.8,
// p99_ratio <= 1.25).

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "broker/listen_api/build_router.hpp"
#include "broker/listen_api/http_server.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kServerThreads = 3;
constexpr auto kRunFor = std::chrono::milliseconds(1500);

class ServerThreads {
 public:
  ServerThreads() : work_(ioc_.get_executor()) {
    for (std::size_t i = 0; i < kServerThreads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~ServerThreads() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& ioc() { return ioc_; }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Reads one whole answer (head and Content-Length body) into `raw`; false on close.
bool read_answer(int fd, std::string& pending, std::string* raw) {
  char buf[16384];
  for (;;) {
    auto head_end = pending.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::size_t length = 0;
      auto at = pending.find("ontent-Length: ");
      if (at == std::string::npos) at = pending.find("ontent-length: ");
      if (at != std::string::npos && at < head_end) length = std::stoul(pending.substr(at + 15));
      const std::size_t total = head_end + 4 + length;
      if (pending.size() >= total) {
        if (raw) *raw = pending.substr(0, total);
        pending.erase(0, total);
        return true;
      }
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
  }
}

struct LoadResult {
  double rps = 0;
  double p99_us = 0;
};

LoadResult closed_loop(std::uint16_t port, const std::string& request, int connections) {
  std::vector<std::vector<double>> latencies(connections);
  std::atomic<std::uint64_t> done{0};
  std::vector<std::thread> clients;
  const auto until = Clock::now() + kRunFor;
  for (int c = 0; c < connections; ++c) {
    clients.emplace_back([&, c] {
      int fd = connect_to(port);
      if (fd < 0) return;
      std::string pending;
      while (Clock::now() < until) {
        auto start = Clock::now();
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) break;
        if (!read_answer(fd, pending, nullptr)) break;
        latencies[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        done.fetch_add(1, std::memory_order_relaxed);
      }
      ::close(fd);
    });
  }
  for (auto& t : clients) t.join();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  LoadResult r;
  r.rps = static_cast<double>(done.load()) / std::chrono::duration<double>(kRunFor).count();
  if (!all.empty()) {
    std::sort(all.begin(), all.end());
    r.p99_us = all[static_cast<std::size_t>(0.99 * static_cast<double>(all.size() - 1))];
  }
  return r;
}

// The minimal server: reads each request, writes the captured answer.
asio::awaitable<void> minimal_session(asio::ip::tcp::socket socket, std::shared_ptr<const std::string> answer) {
  beast::tcp_stream stream(std::move(socket));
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

asio::awaitable<void> minimal_server(asio::ip::tcp::acceptor acceptor, std::shared_ptr<const std::string> answer) {
  for (;;) {
    auto accepting = acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    auto [ec, socket] = co_await std::move(accepting);
    if (ec) co_return;
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    asio::co_spawn(asio::make_strand(acceptor.get_executor()), minimal_session(std::move(socket), answer),
                   asio::detached);
  }
}

void BM_LocalApiHttp(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  const bool with_key = state.range(1) != 0;
  // Public health, or a key-checked route that answers from the API state.
  const std::string request = with_key ? "GET /api/events/replay HTTP/1.1\r\nHost: x\r\nX-API-Key: bench-key\r\n\r\n"
                                       : "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  ServerThreads api_threads;
  atb::listen_api::ApiStateInput input;
  auto router = atb::listen_api::listen_api_router(std::move(input), std::string("bench-key"));
  asio::ip::tcp::acceptor api(api_threads.ioc(), {asio::ip::make_address("127.0.0.1"), 0});
  const auto api_port = api.local_endpoint().port();
  asio::co_spawn(api_threads.ioc(), atb::listen_api::run_http_api_server(std::move(api), router), asio::detached);

  // Capture the API's exact answer for the minimal server.
  std::string captured;
  {
    int fd = connect_to(api_port);
    std::string pending;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    read_answer(fd, pending, &captured);
    ::close(fd);
  }
  ServerThreads minimal_threads;
  asio::ip::tcp::acceptor minimal(minimal_threads.ioc(), {asio::ip::make_address("127.0.0.1"), 0});
  const auto minimal_port = minimal.local_endpoint().port();
  asio::co_spawn(minimal_threads.ioc(),
                 minimal_server(std::move(minimal), std::make_shared<const std::string>(captured)), asio::detached);

  LoadResult api_result, minimal_result;
  for (auto _ : state) {
    api_result = closed_loop(api_port, request, connections);
    minimal_result = closed_loop(minimal_port, request, connections);
  }
  state.counters["api_rps"] = api_result.rps;
  state.counters["minimal_rps"] = minimal_result.rps;
  state.counters["rps_ratio"] = minimal_result.rps > 0 ? api_result.rps / minimal_result.rps : 0;
  state.counters["api_p99_us"] = api_result.p99_us;
  state.counters["minimal_p99_us"] = minimal_result.p99_us;
  state.counters["p99_ratio"] = minimal_result.p99_us > 0 ? api_result.p99_us / minimal_result.p99_us : 0;
}

BENCHMARK(BM_LocalApiHttp)
    ->ArgsProduct({{1, 64}, {0, 1}})
    ->ArgNames({"connections", "keyed"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
