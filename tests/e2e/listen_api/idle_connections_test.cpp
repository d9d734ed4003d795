// Connections that send nothing, or never finish a request, cannot hold the
// local API: each is dropped once its head is overdue, so even more of them
// than the broker has descriptors for leave the API answering again by
// itself; meanwhile the accept failures are logged a bounded number of
// times. A dashboard stream that answers Pings is kept.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "e2e/broker/http_probe.hpp"
#include "e2e/broker/running_broker.hpp"
#include "fakes/ws_test_client.hpp"

namespace atb_test {
namespace {

using namespace std::chrono_literals;
using Kind = WsTestClient::Received::Kind;

void send_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Waits until the peer has closed every socket (or the limit passed);
// returns what each received, none for one still open.
std::vector<std::optional<std::string>> wait_all_closed(const std::vector<int>& fds,
                                                        std::chrono::milliseconds limit) {
  std::vector<std::optional<std::string>> got(fds.size());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    got[i] = read_until_close(fds[i], std::max(left, 1ms));
  }
  return got;
}

TEST(IdleConnections, ClientsThatNeverFinishAHeadAreDroppedWithoutAnAnswer) {
  RunningBroker b;
  ASSERT_GT(b.port, 0) << b.failure;
  struct Case {
    const char* label;
    std::string sent;
    bool answered;  // a whole request, then nothing on the kept connection
  } cases[] = {
      {"silent", "", false},
      {"half a head", "GET /health HTTP/1.1\r\nhost: 127.0.0.1\r\n", false},
      {"half an upgrade", "GET /ws HTTP/1.1\r\nhost: 127.0.0.1\r\nupgrade: websocket\r\nconnection: upgrade\r\n", false},
      {"kept alive, then idle", "GET /health HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n", true},
  };
  std::vector<int> fds;
  for (const auto& c : cases) {
    int fd = connect_local(b.port);
    ASSERT_GE(fd, 0);
    send_all(fd, c.sent);
    fds.push_back(fd);
  }
  auto got = wait_all_closed(fds, 60s);
  for (std::size_t i = 0; i < fds.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    ASSERT_TRUE(got[i]) << "still open";
    if (cases[i].answered)
      EXPECT_EQ(got[i]->rfind("HTTP/1.1 200", 0), 0u) << *got[i];
    else
      EXPECT_EQ(*got[i], "");
    ::close(fds[i]);
  }
  auto health = b.get("/health");
  EXPECT_EQ(health.rfind("HTTP/1.1 200", 0), 0u) << health << b.broker->stderr_text();
}

// The dashboard stream outlives a silent socket opened after it: one that
// has long passed the head deadline.
TEST(IdleConnections, ADashboardStreamThatAnswersPingsStays) {
  RunningBroker b;
  ASSERT_GT(b.port, 0) << b.failure;
  auto [ws, refused] = WsTestClient::connect(static_cast<std::uint16_t>(b.port), "/ws", {{"X-API-Key", b.key}});
  ASSERT_TRUE(ws) << refused.status << " " << refused.body;
  int silent = connect_local(b.port);
  ASSERT_GE(silent, 0);
  auto dropped = read_until_close(silent, 60s);
  ::close(silent);
  ASSERT_TRUE(dropped) << "the silent socket was kept";
  ASSERT_TRUE(ws->ping("still-there"));
  for (;;) {
    auto next = ws->next();
    ASSERT_TRUE(next) << "no Pong";
    ASSERT_NE(next->kind, Kind::Close) << next->data;
    if (next->kind == Kind::Pong) {
      EXPECT_EQ(next->data, "still-there");
      break;
    }
  }
}

std::size_t open_descriptors(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

std::size_t lines_with(const std::vector<std::string>& lines, const std::string& needle) {
  std::size_t n = 0;
  for (const auto& l : lines)
    if (l.find(needle) != std::string::npos) ++n;
  return n;
}

// Under a low descriptor limit, more silent sockets than the broker can
// hold: the API comes back once they are dropped, and the accept failure is
// logged once and then at most once every few seconds.
TEST(IdleConnections, MoreSilentSocketsThanDescriptorsLeaveTheApiAnswering) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime needs descriptors of its own (a pipe to check
  // that memory can be read): out of them, it reports a bad object where
  // there is none and ends the broker.
  GTEST_SKIP() << "a sanitizer's runtime cannot work without free descriptors";
#endif
  RunningBroker b;
  ASSERT_GT(b.port, 0) << b.failure;
  const pid_t pid = b.broker->pid();
  const rlim_t limit = static_cast<rlim_t>(open_descriptors(pid) + 32);
  const rlimit low{limit, limit};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &low, nullptr), 0);

  const auto started = std::chrono::steady_clock::now();
  std::vector<int> fds;
  for (rlim_t i = 0; i < limit; ++i) {
    int fd = connect_local(b.port);
    ASSERT_GE(fd, 0) << i;
    fds.push_back(fd);
  }
  auto got = wait_all_closed(fds, 120s);
  for (std::size_t i = 0; i < fds.size(); ++i) {
    EXPECT_TRUE(got[i]) << "socket " << i << " still open";
    ::close(fds[i]);
  }
  auto health = b.get("/health");
  EXPECT_EQ(health.rfind("HTTP/1.1 200", 0), 0u) << health << b.broker->stderr_text();
  auto status = b.get_keyed("/api/status");
  EXPECT_EQ(status.rfind("HTTP/1.1 200", 0), 0u) << status;

  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  const std::size_t failures = lines_with(b.broker->stderr_lines(), "HTTP API accept failed");
  EXPECT_GE(failures, 1u) << "the descriptors never ran out";
  EXPECT_LE(failures, 2u + static_cast<std::size_t>(seconds.count()) / 5) << b.broker->stderr_text();
}

}  // namespace
}  // namespace atb_test
