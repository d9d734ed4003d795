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

constexpr size_t kWriteBatchFrames = 256;

void append_frame_line(std::string& batch, const protocol::ProtocolEnvelope& frame) {
  try {
    batch += protocol::encode_frame(frame);
  } catch (const std::exception&) {
    return;  // a frame that cannot be written is dropped
  }
  batch.push_back('\n');
}

}  // namespace

protocol::ProtocolEnvelope make_frame(std::string_view type, std::optional<std::string> request_id,
                                      nlohmann::json payload) {
  protocol::ProtocolEnvelope frame;
  frame.v = protocol::kProtocolVersion;
  frame.type = std::string(type);
  frame.request_id = std::move(request_id);
  frame.payload = std::move(payload);
  return frame;
}

bool enqueue_frame(const FrameSender& outbound, std::string_view type, std::optional<std::string> request_id,
                   nlohmann::json payload) {
  return outbound.send(make_frame(type, std::move(request_id), std::move(payload)));
}

std::optional<std::string> encode_frame_line(std::string_view type, std::optional<std::string> request_id,
                                             nlohmann::json payload) {
  try {
    return protocol::encode_frame(make_frame(type, std::move(request_id), std::move(payload)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool enqueue_frame(const EncodedFrameSender& outbound, std::string_view type,
                   std::optional<std::string> request_id, nlohmann::json payload) {
  auto line = encode_frame_line(type, std::move(request_id), std::move(payload));
  // A frame that cannot be written is dropped, as the writer would.
  return !line || outbound.send(std::move(*line));
}

bool enqueue_frames(const EncodedFrameSender& outbound, std::vector<std::string>& lines) {
  return outbound.send_all(lines);
}

void write_worker_stdout_lines(EncodedFrameReceiver lines, int fd, std::shared_ptr<LinePool> pool) {
  std::vector<std::string> taken;
  std::string batch;
  while (lines.recv_some(taken, kWriteBatchFrames)) {
    batch.clear();
    for (const auto& line : taken) {
      batch += line;
      batch.push_back('\n');
    }
    if (pool) {
      pool->give_back(taken);
    } else {
      taken.clear();
    }
    if (!write_all(fd, batch.data(), batch.size())) return;
  }
}

void write_worker_stdout_frames(FrameReceiver frames, int fd) {
  std::vector<protocol::ProtocolEnvelope> taken;
  std::string batch;
  // Frames queued already share one write; none waits for a later one.
  while (frames.recv_some(taken, kWriteBatchFrames)) {
    batch.clear();
    for (const auto& frame : taken) append_frame_line(batch, frame);
    taken.clear();
    // Raw writes: nothing is buffered, so each batch is flushed as it goes.
    if (!write_all(fd, batch.data(), batch.size())) return;
  }
}

}  // namespace atb::worker_io
