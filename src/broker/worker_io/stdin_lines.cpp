// Standard input line reader.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "broker/worker_io/stdin_lines.hpp"

namespace atb::worker_io {

namespace {

void read_lines(terminal::Sender<StdinItem> out, int fd, size_t limit) {
  std::string line;
  bool skipping = false;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      if (!skipping) {
        size_t length = line.size() + piece.size();
        // A carriage return before the line feed is not part of the line.
        if (nl != std::string_view::npos && !piece.empty() && piece.back() == '\r') --length;
        if (length > limit) {
          skipping = true;
          line.clear();
          line.shrink_to_fit();
          if (!out.send(StdinItem{StdinItem::Kind::Oversize, {}})) return;
        } else {
          line.append(piece);
        }
      }
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      if (skipping) {
        skipping = false;
        continue;
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!out.send(StdinItem{StdinItem::Kind::Line, std::move(line)})) return;
      line.clear();
    }
  }
  if (!skipping && !line.empty()) {
    if (line.back() == '\r') line.pop_back();
    out.send(StdinItem{StdinItem::Kind::Line, std::move(line)});
  }
}

}  // namespace

terminal::Receiver<StdinItem> start_line_reader(int fd, size_t limit) {
  auto [tx, rx] = terminal::make_channel<StdinItem>(kStdinQueueCapacity);
  std::thread(read_lines, std::move(tx), fd, limit).detach();
  return std::move(rx);
}

std::string oversize_line_message(size_t limit) {
  return "frame line longer than " + std::to_string(limit) + " bytes was skipped";
}

}  // namespace atb::worker_io
