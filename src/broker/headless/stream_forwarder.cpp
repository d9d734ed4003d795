#include "broker/headless/stream_forwarder.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "common/unicode.hpp"

namespace atb::headless {

namespace ft = protocol::frame_type;

namespace {

// False once the line was refused.
bool send_line(const worker_io::FrameSender& out, protocol::WorkerStream stream, std::string_view line) {
  if (!unicode::is_valid_utf8(line)) return false;
  // A closed channel is no reason to stop reading.
  (void)worker_io::enqueue_frame(out, ft::kWorkerStream, std::nullopt,
                                 protocol::worker_stream_payload(stream, line));
  return true;
}

}  // namespace

void forward_provider_stream(int fd, protocol::WorkerStream stream, worker_io::FrameSender out) {
  if (fd < 0) return;
  std::string line;
  bool forwarding = true;
  char buf[kStreamReadBuffer];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!forwarding) continue;  // drained and dropped
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (forwarding) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        line.append(chunk);
        break;
      }
      line.append(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      forwarding = send_line(out, stream, line);
      line.clear();
    }
    if (!forwarding) line.clear();
  }
  if (forwarding && !line.empty()) send_line(out, stream, line);
  ::close(fd);
}

}  // namespace atb::headless
