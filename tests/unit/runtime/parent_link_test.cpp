// The link to a parent that drives the broker over its standard streams:
// the line writer, the copy of outbound frames (written by the event
// broadcast task), the greeting, request lines
// handed to the request path, and the lease kept while the parent listens.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include "broker/listen_api/event_broadcast.hpp"
#include "broker/runtime/handoffs.hpp"
#include "broker/runtime/parent_link.hpp"
#include "support/loop_state_fixture.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using atb_test::LoopStateFixture;
using namespace atb::runtime;
using namespace std::chrono_literals;
using atb::protocol::ProtocolEnvelope;
using nlohmann::json;

// A pipe whose read end the test drains line by line.
struct Pipe {
  // Both ends are close-on-exec, so a child process that execs does not inherit them and hold the
  // pipe open.
  Pipe() {
    ::signal(SIGPIPE, SIG_IGN);  // as the broker does: a gone reader is an error, not a death
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    read_fd = fds[0];
    write_fd = fds[1];
  }
  ~Pipe() {
    close_read();
    if (write_fd >= 0) ::close(write_fd);
  }
  // Resetting the descriptor to -1 lets a test close the read end early: the destructor then skips
  // it instead of closing a number that may since belong to another file.
  void close_read() {
    if (read_fd >= 0) ::close(read_fd);
    read_fd = -1;
  }
  // The next line (blocking; the writer's thread fills the pipe).
  std::string line() {
    // One read may bring part of a line or several lines, so text after the newline stays in the
    // buffer for the next call. With "ab\ncd" buffered, this call returns "ab" and keeps "cd". On
    // end of input or a read error it returns "<end>", and an unfinished line is not handed out.
    for (;;) {
      auto nl = buffer.find('\n');
      if (nl != std::string::npos) {
        std::string out = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        return out;
      }
      char chunk[4096];
      ssize_t n = ::read(read_fd, chunk, sizeof chunk);
      if (n <= 0) return "<end>";
      buffer.append(chunk, static_cast<size_t>(n));
    }
  }
  int read_fd = -1;
  int write_fd = -1;
  std::string buffer;
};

// An event frame without a request id, which the encoded line shows as "request_id":null.
ProtocolEnvelope event(const std::string& kind) {
  return ProtocolEnvelope{2, "event", std::nullopt, json{{"kind", kind}}};
}

TEST(ParentLink, FramesAreCopiedOnlyAfterTheGreetingAndAllReachTheBroadcast) {
  LoopStateFixture f;
  Pipe pipe;
  auto link = std::make_shared<ParentLink>(pipe.write_fd);
  auto in = atb::net::make_channel<ProtocolEnvelope>(kBrokerOutboundCapacity);
  atb::listen_api::ReplayBuffer replay(100);
  // The task is detached, so nothing here awaits it. The tests learn how far it has got from the
  // replay's sequence number instead.
  boost::asio::co_spawn(f.ioc(),
                        atb::listen_api::event_broadcast_task(std::move(in.receiver),
                                                              atb::listen_api::make_dashboard_broadcast(), replay, link),
                        boost::asio::detached);
  // Pushes the frames, then waits until the replay holds `events` events.
  auto push = [&](std::vector<ProtocolEnvelope> frames, std::size_t events) {
    f.run([&]() -> boost::asio::awaitable<void> {
      for (auto& frame : frames) {
        auto sending = in.sender.send(std::move(frame));
        co_await std::move(sending);
      }
      // Each post gives other work on this executor, the broadcast task included, a turn before
      // the number is read again. Only events raise that number, so a frame of another kind is not
      // waited for by itself; below, the stream frame is followed by an event, whose arrival shows
      // that it was handled too.
      while (replay.latest_seq() < events) {
        auto yielding = boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        co_await std::move(yielding);
      }
    });
  };
  auto replayed = [&] {
    std::vector<std::string> kinds;
    f.run([&]() -> boost::asio::awaitable<void> {
      auto reading = replay.read_since(0);
      auto window = co_await std::move(reading);
      for (const auto& e : window.events) kinds.push_back(json::parse(*e.text)["kind"].get<std::string>());
    });
    return kinds;
  };
  // This must have gone through the broadcast before the flag is set on the next line, or the
  // frame might be copied to the parent as well and shift the lines read below.
  push({event("before")}, 1);
  // The flag is set directly instead of through a hello line, so no hello_ack comes first in the
  // pipe.
  link->greeted = true;
  push({event("agent_spawned"),
        ProtocolEnvelope{2, "worker_stream", "id", json{{"chunk", "x"}, {"kind", "worker_stream"}}},
        event("agent_released")},
       3);
  // The stream frame is missing from the replay although it is copied to the pipe: the replay
  // keeps events, the copy takes each frame sent after the greeting.
  EXPECT_EQ(replayed(), (std::vector<std::string>{"before", "agent_spawned", "agent_released"}));
  // The copies, in order, written as frames, the one that is not an event
  // among them; the one before the greeting is not.
  EXPECT_EQ(pipe.line(), R"({"v":2,"type":"event","request_id":null,"payload":{"kind":"agent_spawned"}})");
  EXPECT_EQ(
      pipe.line(),
      R"({"v":2,"type":"worker_stream","request_id":"id","payload":{"chunk":"x","kind":"worker_stream"}})");
  EXPECT_EQ(pipe.line(), R"({"v":2,"type":"event","request_id":null,"payload":{"kind":"agent_released"}})");

  // A parent that has gone ends the writer; frames still reach the broadcast.
  pipe.close_read();
  // The replay holds three events by now, so the first of these is the fourth: the waits are for
  // 4, 5 and 6.
  for (int i = 0; i < 3; ++i) push({event("after-" + std::to_string(i))}, 4 + static_cast<std::size_t>(i));
  // Either end is accepted, a queue that emptied or a writer that stopped on its failed write,
  // because the writer's own thread decides which is seen first.
  EXPECT_TRUE(link->out->drain(SteadyClock::now() + 30s) || link->out->ended());
  EXPECT_EQ(replayed().back(), "after-2");
}

TEST(ParentLink, WriterKeepsOrderAcrossAFullQueueAndDrains) {
  Pipe pipe;
  boost::asio::io_context ioc;
  // Two hundred lines go through a queue of 4, so the coroutine has to wait for room whenever it
  // gets ahead of the writer.
  LineWriter writer(pipe.write_fd, 4);
  constexpr int kLines = 200;
  boost::asio::co_spawn(
      ioc,
      [&]() -> boost::asio::awaitable<void> {
        for (int i = 0; i < kLines; ++i) {
          auto writing = writer.write("line " + std::to_string(i));
          bool ok = co_await std::move(writing);
          EXPECT_TRUE(ok);
        }
      },
      boost::asio::detached);
  // The blocking reads below hold this thread, so the coroutine needs another one to go on writing
  // meanwhile.
  std::thread runner([&] { ioc.run(); });
  for (int i = 0; i < kLines; ++i) ASSERT_EQ(pipe.line(), "line " + std::to_string(i));
  // The context runs out of work only when the coroutine has finished its last write, so after the
  // join no line can be added behind the drain.
  runner.join();
  EXPECT_TRUE(writer.drain(SteadyClock::now() + 30s));
  EXPECT_FALSE(writer.ended());
}

TEST(ParentLink, LinesBeforeTheGreetingAreDroppedThenRequestsAreAnswered) {
  LoopStateFixture f;
  auto& s = f.state();
  Pipe pipe;
  s.parent_link = std::make_shared<ParentLink>(pipe.write_fd);
  s.stdin_enabled = true;
  auto line = [&](std::string text) {
    f.run([&]() -> boost::asio::awaitable<void> {
      auto handling = handle_stdin_line(s, std::move(text));
      co_await std::move(handling);
    });
  };
  // An hour back, so that a renewed lease differs clearly from an untouched one.
  auto before = SteadyClock::now() - 1h;
  s.lease_started_at = before;
  // Three lines that must change nothing: a well-formed shutdown that comes too early, a hello
  // whose id is a number, and text that is not JSON. If the first were obeyed, shutdown_requested
  // would be set; if the second were taken as a greeting, the lease would move.
  line(R"({"v":2,"type":"shutdown","request_id":"early","payload":{}})");
  line(R"({"v":2,"type":"hello","request_id":5,"payload":{}})");
  line("not json");
  EXPECT_FALSE(s.parent_link->greeted);
  EXPECT_FALSE(s.shutdown_requested);
  EXPECT_EQ(s.lease_started_at, before);

  line(R"({"payload":{"client_name":"broker-swarm"},"request_id":"swarm_req_1","type":"hello","v":2})");
  EXPECT_TRUE(s.parent_link->greeted);
  EXPECT_GT(s.lease_started_at, before);
  // Dropped without an answer even now: the lines read from the pipe below go straight from
  // hello_ack to the error for swarm_req_2.
  line("garbage after the greeting");
  line(R"({"v":2,"type":"send_message","request_id":"swarm_req_2","payload":{}})");
  line(R"({"v":2,"type":"shutdown","request_id":"swarm_req_3","payload":{}})");
  EXPECT_TRUE(s.shutdown_requested);
  // The acknowledgement is the first line in the pipe, which also shows that the lines before the
  // greeting were not answered.
  EXPECT_EQ(pipe.line(), R"({"v":2,"type":"hello_ack","request_id":"swarm_req_1","payload":{}})");
  EXPECT_EQ(pipe.line(),
            R"({"v":2,"type":"error","request_id":"swarm_req_2","payload":{"code":"unknown_type",)"
            R"("message":"unknown request type 'send_message'"}})");
  EXPECT_EQ(
      pipe.line(),
      R"({"v":2,"type":"ok","request_id":"swarm_req_3","payload":{"result":{"status":"shutting_down"}}})");
}

TEST(ParentLink, LeaseIsKeptOnlyWhileAGreetingParentKeepsInputOpen) {
  struct Case {
    bool link;
    bool greeted;
    bool stdin_open;
    bool kept;
  };
  const Case cases[] = {
      {true, true, true, true},
      {true, true, false, false},
      {true, false, true, false},
      {false, false, true, false},
  };
  for (const auto& c : cases) {
    LoopStateFixture f;
    auto& s = f.state();
    Pipe pipe;
    if (c.link) {
      s.parent_link = std::make_shared<ParentLink>(pipe.write_fd);
      s.parent_link->greeted = c.greeted;
    }
    s.stdin_enabled = c.stdin_open;
    auto t0 = SteadyClock::now();
    s.lease_started_at = t0;
    // Both calls get the same instant, and the order matters. A kept lease is moved to t0 + 200s
    // and has age zero when checked; one not kept is still at t0, and its 200 seconds are enough
    // for the check to ask for shutdown. Hence the two expectations are opposites.
    keep_lease_for_parent(s, t0 + 200s);
    check_owner_lease(s, t0 + 200s);
    EXPECT_EQ(s.lease_started_at == t0 + 200s, c.kept);
    EXPECT_EQ(s.shutdown_requested, !c.kept);
  }
}

}  // namespace
