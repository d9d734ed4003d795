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

constexpr size_t kWriteBatchBytes = 64 * 1024;

void append_frame_line(std::string& batch, const protocol::ProtocolEnvelope& frame) {
  try {
    batch += protocol::encode_frame(frame);
  } catch (const std::exception&) {
    return;  // a frame that cannot be written is dropped
  }
  batch.push_back('\n');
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
  std::string batch;
  for (;;) {
    std::optional<protocol::ProtocolEnvelope> frame = frames.recv();
    if (!frame) return;
    // Frames queued already share one write; none waits for a later one.
    batch.clear();
    for (;;) {
      append_frame_line(batch, *frame);
      if (batch.size() >= kWriteBatchBytes) break;
      frame.reset();
      if (frames.try_recv(frame) != terminal::RecvStatus::Item) break;
    }
    // Raw writes: nothing is buffered, so each batch is flushed as it goes.
    if (!write_all(fd, batch.data(), batch.size())) return;
  }
}

}  // namespace atb::worker_io
