#include "broker/headless/stream_forwarder.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "broker/headless/stream_frame.hpp"
#include "common/unicode.hpp"

namespace atb::headless {

namespace {

// The lines of one read go to the channel together.
class LineBatch {
 public:
  LineBatch(protocol::WorkerStream stream, const worker_io::EncodedFrameSender& out,
            std::shared_ptr<worker_io::LinePool> pool)
      : stream_(stream), out_(out), pool_(std::move(pool)) {}
  // False when the line is not valid UTF-8.
  bool add(std::string_view line, bool partial = false) {
    if (!unicode::is_valid_utf8(line)) return false;
    std::string buffer;
    if (spare_.empty() && pool_) pool_->take_some(spare_, kSpareBatch);
    if (!spare_.empty()) {
      buffer = std::move(spare_.back());
      spare_.pop_back();
    }
    frames_.push_back(encode_worker_stream_frame(stream_, line, std::move(buffer), partial));
    return true;
  }
  // A closed channel is no reason to stop reading.
  void send() {
    if (!frames_.empty()) (void)worker_io::enqueue_frames(out_, frames_);
    frames_.clear();
  }

 private:
  protocol::WorkerStream stream_;
  static constexpr size_t kSpareBatch = 256;
  const worker_io::EncodedFrameSender& out_;
  std::shared_ptr<worker_io::LinePool> pool_;
  std::vector<std::string> frames_;
  std::vector<std::string> spare_;
};

// Sends the pieces of a line that has grown past kMaxStreamChunk, each cut at
// a character boundary, and keeps the rest; false on invalid UTF-8.
bool send_long_line_pieces(std::string& line, LineBatch& batch) {
  size_t start = 0;
  while (line.size() - start > kMaxStreamChunk) {
    size_t cut = start + kMaxStreamChunk;
    for (size_t back = 0; back < 3 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80; ++back) --cut;
    if (!batch.add(std::string_view(line).substr(start, cut - start), true)) return false;
    start = cut;
  }
  line.erase(0, start);
  return true;
}

}  // namespace

void forward_provider_stream(int fd, protocol::WorkerStream stream, worker_io::EncodedFrameSender out,
                             std::shared_ptr<worker_io::LinePool> pool) {
  if (fd < 0) return;
  LineBatch batch(stream, out, std::move(pool));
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
        // A line without end is passed on in pieces, never held whole.
        forwarding = send_long_line_pieces(line, batch);
        break;
      }
      line.append(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      forwarding = send_long_line_pieces(line, batch) && batch.add(line);
      line.clear();
    }
    batch.send();
    if (!forwarding) line.clear();
  }
  if (forwarding && !line.empty() && batch.add(line)) batch.send();
  ::close(fd);
}

}  // namespace atb::headless
