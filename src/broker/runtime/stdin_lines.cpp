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
    bool oversize = false;
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::string_view data(buf, static_cast<size_t>(n));
      for (;;) {
        size_t nl = data.find('\n');
        std::string_view piece = data.substr(0, nl);
        if (!oversize && partial.size() + piece.size() <= kMaxStdinLine) {
          partial.append(piece);
        } else {
          oversize = true;
          partial.clear();
        }
        if (nl == std::string_view::npos) break;
        data.remove_prefix(nl + 1);
        // Lines may be requests of a parent process: none is dropped, so a
        // full queue holds this thread (and the pipe) back.
        if (!tx.send_blocking(std::move(partial))) return;
        partial.clear();
        oversize = false;
      }
      if (tx.is_closed()) break;
    }
  }).detach();
  return std::move(channel.receiver);
}

}  // namespace atb::runtime
