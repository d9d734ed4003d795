// Request bodies cannot hold the local API's descriptors: a client without
// the key that announces a body gets its 401 at once and is closed, however
// slowly its body would come; a keyed body is cut once it stops coming,
// while one that keeps coming is read and answered.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>

#include <filesystem>
#include <thread>

#include "e2e/broker/http_probe.hpp"
#include "e2e/broker/running_broker.hpp"

namespace atb_test {
namespace {

using namespace std::chrono_literals;

void send_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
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

// A send whose body would take far longer than any deadline: its first byte only.
std::string announced_send(const std::string& key_header) {
  return "POST /api/send HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n" + key_header +
         "content-length: 100000\r\n\r\n{";
}

// More keyless clients with slow bodies than the broker has descriptors for,
// all connected at once: none is held for its body, and a good client gets
// through meanwhile.
TEST(RequestBodies, KeylessClientsWithSlowBodiesAreAnsweredAtOnceAndLockNoGoodClientOut) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitizer's runtime cannot work without free descriptors";
#endif
  RunningBroker b;
  ASSERT_GT(b.port, 0) << b.failure;
  const pid_t pid = b.broker->pid();
  const rlim_t limit = static_cast<rlim_t>(open_descriptors(pid) + 32);
  const rlimit low{limit, limit};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &low, nullptr), 0);

  std::vector<int> slow;
  for (rlim_t i = 0; i < 3 * limit; ++i) {
    int fd = connect_local(b.port);
    ASSERT_GE(fd, 0) << i;
    send_all(fd, announced_send(""));
    slow.push_back(fd);
  }
  // Well within the time one body would be waited for.
  auto health = http_exchange(b.port, http_get("/health"), 20s);
  EXPECT_EQ(health.value_or("").rfind("HTTP/1.1 200", 0), 0u) << health.value_or("(none)");
  auto status = http_exchange(b.port, http_get("/api/status", "x-api-key: " + b.key + "\r\n"), 20s);
  EXPECT_EQ(status.value_or("").rfind("HTTP/1.1 200", 0), 0u) << status.value_or("(none)");

  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (std::size_t i = 0; i < slow.size(); ++i) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto got = read_until_close(slow[i], std::max(left, 1ms));
    ASSERT_TRUE(got) << "client " << i << " still held";
    EXPECT_EQ(got->rfind("HTTP/1.1 401", 0), 0u) << i << ": " << *got;
    ::close(slow[i]);
  }
}

TEST(RequestBodies, AKeyedBodyThatStopsComingIsCutAndOneThatKeepsComingIsAnswered) {
  RunningBroker b;
  ASSERT_GT(b.port, 0) << b.failure;
  const std::string key = "x-api-key: " + b.key + "\r\n";
  int stalled = connect_local(b.port);
  ASSERT_GE(stalled, 0);
  send_all(stalled, announced_send(key));
  // Cut well before the whole transfer's deadline (a minute).
  auto got = read_until_close(stalled, 45s);
  ::close(stalled);
  ASSERT_TRUE(got) << "a stalled body was held for its whole transfer deadline";

  // A body in pieces, each soon after the last: read whole and answered.
  const std::string body = R"({"to":"nobody-here","text":"a slow but steady body"})";
  int steady = connect_local(b.port);
  ASSERT_GE(steady, 0);
  send_all(steady, "POST /api/send HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n" + key +
                       "connection: close\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n");
  for (std::size_t at = 0; at < body.size(); at += 8) {
    std::this_thread::sleep_for(100ms);
    send_all(steady, body.substr(at, 8));
  }
  auto answer = read_until_close(steady, 45s);
  ::close(steady);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->rfind("HTTP/1.1 ", 0), 0u) << *answer;
  EXPECT_NE(answer->find("\r\n\r\n"), std::string::npos) << *answer;
}

}  // namespace
}  // namespace atb_test
