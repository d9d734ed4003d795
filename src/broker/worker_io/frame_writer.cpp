// Standard output frame writer and the enqueue helper every worker uses.
#include "broker/worker_io/frame_writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <exception>

namespace atb::worker_io {

namespace {

bool write_all(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool enqueue_frame(const FrameSender& outbound, std::string_view type, std::optional<std::string> request_id,
                   nlohmann::json payload) {
  protocol::ProtocolEnvelope frame;
  frame.v = protocol::kProtocolVersion;
  frame.type = std::string(type);
  frame.request_id = std::move(request_id);
  frame.payload = std::move(payload);
  return outbound.send(std::move(frame));
}

void write_worker_stdout_frames(FrameReceiver frames, int fd) {
  for (;;) {
    std::optional<protocol::ProtocolEnvelope> frame = frames.recv();
    if (!frame) return;
    std::string line;
    try {
      line = protocol::encode_frame(*frame);
    } catch (const std::exception&) {
      continue;  // a frame that cannot be written is dropped
    }
    line.push_back('\n');
    // Raw writes: nothing is buffered, so each frame is flushed as it goes.
    if (!write_all(fd, line.data(), line.size())) return;
  }
}

}  // namespace atb::worker_io
