// The broker's standard-input line reader: whole lines in order, none lost
// when the loop falls behind, and an over-long line handed on empty.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "broker/runtime/stdin_lines.hpp"

namespace {

using namespace atb::runtime;

std::vector<std::string> read_all(atb::net::Receiver<std::string>& rx) {
  std::vector<std::string> out;
  std::mutex mu;
  std::condition_variable cv;
  for (;;) {
    auto taken = rx.try_recv();
    if (taken.value) {
      out.push_back(std::move(*taken.value));
      continue;
    }
    if (taken.closed) return out;
    bool ready = false;
    rx.on_ready([&] {
      std::lock_guard lock(mu);
      ready = true;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ready; });
  }
}

TEST(StdinLines, EveryLineArrivesWholeAndInOrder) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto rx = start_stdin_lines(fds[0]);
  std::vector<std::string> sent;
  for (int i = 0; i < 500; ++i) sent.push_back("line " + std::to_string(i));
  sent[7] = std::string(100000, 'x');  // far beyond one read
  sent[8] = "";
  sent[9] = std::string(kMaxStdinLine + 1, 'y');
  std::thread writer([&] {
    // The reader's queue holds far fewer than 500: it must wait, not drop.
    for (const auto& line : sent) {
      std::string l = line + "\n";
      size_t done = 0;
      while (done < l.size()) {
        ssize_t n = ::write(fds[1], l.data() + done, l.size() - done);
        ASSERT_GT(n, 0);
        done += static_cast<size_t>(n);
      }
    }
    (void)!::write(fds[1], "tail without end", 16);
    ::close(fds[1]);
  });
  auto got = read_all(rx);
  writer.join();
  ::close(fds[0]);
  sent[9] = "";  // over-long: nothing of it reaches the loop
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(got[i], sent[i]) << i;
}

}  // namespace
