#include "broker/runtime/stdin_lines.hpp"

#include <unistd.h>

#include <cerrno>
#include <thread>

namespace atb::runtime {

net::Receiver<std::string> start_stdin_lines(int fd) {
  auto channel = net::make_channel<std::string>(64);
  std::thread([fd, tx = std::move(channel.sender)]() mutable {
    char buf[8192];
    std::string partial;
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] != '\n') {
          // Lines are thrown away unread: keep only a bounded piece of one.
          if (partial.size() < sizeof buf) partial.push_back(buf[i]);
          continue;
        }
        // Every line is discarded by the loop, so one that finds the queue full may go.
        (void)tx.try_send(std::move(partial));
        partial.clear();
      }
      if (tx.is_closed()) break;
    }
  }).detach();
  return std::move(channel.receiver);
}

}  // namespace atb::runtime
