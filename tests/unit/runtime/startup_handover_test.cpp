// The start-up API hands its listener back once notified, even while
// connections keep arriving: a readiness that lands together with a
// connection must not be lost.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "broker/runtime/startup_api.hpp"

namespace atb::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// One /health exchange with the start-up API; false once nobody answers.
bool ask_health(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::address_v4::loopback(), port}, ec);
  if (ec) return false;
  const std::string request = "GET /health HTTP/1.1\r\n\r\n";
  asio::write(s, asio::buffer(request), ec);
  std::string answer;
  asio::read(s, asio::dynamic_buffer(answer), ec);
  return answer.rfind("HTTP/1.1 200", 0) == 0;
}

TEST(StartupHandover, ListenerComesBackWhileConnectionsKeepArriving) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  // Stopped before anything a waiting coroutine refers to goes away.
  auto stop_io = [&] {
    guard.reset();
    io.stop();
    for (auto& t : threads)
      if (t.joinable()) t.join();
  };

  int lost_at = -1;
  for (int round = 0; round < 40 && lost_at < 0; ++round) {
    Listener listener(io, {asio::ip::address_v4::loopback(), 0});
    const auto port = listener.local_endpoint().port();
    net::Notify ready;
    auto hand_back = net::make_oneshot<Listener>();
    // As the broker starts it, on a pool of threads.
    start_startup_api(io.get_executor(), std::move(listener), ready, std::move(hand_back.sender));

    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 3; ++c)
      clients.emplace_back([&] {
        while (!stop && ask_health(port)) ++answered;
      });
    while (answered < 5) std::this_thread::sleep_for(1ms);
    ready.notify_one();

    // The promise lives as long as the coroutine that keeps it, which may
    // still be inside set_value when this thread has the value.
    auto returned = std::make_shared<std::promise<std::optional<Listener>>>();
    auto got = returned->get_future();
    asio::co_spawn(
        io,
        [&receiver = hand_back.receiver, returned]() -> asio::awaitable<void> {
          auto waiting = receiver.wait();
          returned->set_value(co_await std::move(waiting));
        },
        asio::detached);
    const bool handed = got.wait_for(20s) == std::future_status::ready;
    stop = true;
    if (handed) {
      auto back = got.get();
      EXPECT_TRUE(back && back->is_open());
      // Queued connections now wait on a listener nobody accepts from.
      if (back) back->close();
    }
    for (auto& t : clients) t.join();
    if (!handed) {
      lost_at = round;
      stop_io();
    }
  }
  stop_io();
  EXPECT_EQ(lost_at, -1) << "the listener was never handed back";
}

}  // namespace
}  // namespace atb::runtime
