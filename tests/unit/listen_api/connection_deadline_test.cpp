// A connection's one deadline over a real loopback socket: a phase that runs
// past it closes the socket (its pending read fails), a later phase moves it
// without closing early, a shorter phase after a handler re-arms it, and a
// stopped watch leaves the socket alone.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <optional>

#include "broker/listen_api/connection_deadline.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using atb::listen_api::ConnectionDeadline;

// The server side of a loopback connection with a read pending on it; the
// io_context runs only on the test's thread, so everything shares one thread.
struct WatchedSocket {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc, {asio::ip::address_v4::loopback(), 0}};
  tcp::socket client{ioc};
  tcp::socket server{ioc};
  std::array<char, 16> buf{};
  std::optional<boost::system::error_code> read_ended;

  WatchedSocket() {
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
  }
  void start_read() {
    server.async_read_some(asio::buffer(buf), [this](boost::system::error_code ec, std::size_t) {
      read_ended = ec;
    });
  }
  // Runs until the pending read ends or `limit` passes; true when it ended.
  bool read_ends_within(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!read_ended && std::chrono::steady_clock::now() < until) ioc.run_one_for(10ms);
    return read_ended.has_value();
  }
};

TEST(ConnectionDeadline, APhaseThatRunsPastItClosesTheSocket) {
  WatchedSocket s;
  ConnectionDeadline deadline(s.server, 50ms);
  s.start_read();
  ASSERT_TRUE(s.read_ends_within(5000ms));
  EXPECT_TRUE(*s.read_ended);
  EXPECT_FALSE(s.server.is_open());
}

TEST(ConnectionDeadline, ALaterPhaseMovesItWithoutClosingAtTheEarlierTime) {
  WatchedSocket s;
  ConnectionDeadline deadline(s.server, 50ms);
  deadline.expires_never();          // a handler runs
  deadline.expires_after(60s);       // its answer is written
  s.start_read();
  EXPECT_FALSE(s.read_ends_within(400ms));
  EXPECT_TRUE(s.server.is_open());
  // The timer that fired at the first time now watches the later one.
  deadline.expires_after(30ms);
  ASSERT_TRUE(s.read_ends_within(5000ms));
  EXPECT_FALSE(s.server.is_open());
}

TEST(ConnectionDeadline, AShorterPhaseAfterALongOneIsWatchedAtItsOwnTime) {
  WatchedSocket s;
  ConnectionDeadline deadline(s.server, 60s);
  deadline.expires_never();
  deadline.expires_after(50ms);
  s.start_read();
  ASSERT_TRUE(s.read_ends_within(5000ms));
  EXPECT_FALSE(s.server.is_open());
}

TEST(ConnectionDeadline, AStoppedWatchLeavesTheSocketOpen) {
  WatchedSocket s;
  {
    ConnectionDeadline deadline(s.server, 30ms);
    deadline.stop();
    s.start_read();
    EXPECT_FALSE(s.read_ends_within(300ms));
  }
  EXPECT_TRUE(s.server.is_open());
  asio::write(s.client, asio::buffer("x", 1));
  ASSERT_TRUE(s.read_ends_within(5000ms));
  EXPECT_FALSE(*s.read_ended);
}

}  // namespace
