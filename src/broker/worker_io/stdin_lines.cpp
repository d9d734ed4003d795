// Standard input line reader.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "broker/worker_io/stdin_lines.hpp"

namespace atb::worker_io {

// Splits a byte stream into lines and yields one item per line, or one Oversize item for a line
// above the limit. Both next and try_next drain the current chunk through take_buffered, read
// again only once it is used up, and turn to take_tail after input has ended. A line spanning
// several reads gathers in line_, while chunk_ is a view into buf_ and is overwritten by the next
// read. start_line_reader runs the waiting form on its own thread and feeds a bounded channel.
LineReader::LineReader(int fd, size_t limit) : fd_(fd), limit_(limit), buf_(kReadChunk, '\0') {}

std::optional<StdinItem> LineReader::take_buffered() {
  while (!chunk_.empty()) {
    size_t nl = chunk_.find('\n');
    std::string_view piece = chunk_.substr(0, nl);
    bool oversize = false;
    if (!skipping_) {
      size_t length = line_.size() + piece.size();
      // A carriage return before the line feed is not part of the line.
      if (nl != std::string_view::npos && !piece.empty() && piece.back() == '\r') --length;
      if (length > limit_) {
        // Reported as soon as the limit is crossed, even in mid-line, so memory stays bounded;
        // with limit 4, "abcdef" gives Oversize before its line feed arrives.
        skipping_ = true;
        oversize = true;
        line_.clear();
        line_.shrink_to_fit();
      } else {
        line_.append(piece);
      }
    }
    if (nl == std::string_view::npos) {
      chunk_ = {};
    } else {
      chunk_.remove_prefix(nl + 1);
    }
    if (oversize) {
      // A line that ended here leaves nothing more to skip.
      if (nl != std::string_view::npos) skipping_ = false;
      return StdinItem{StdinItem::Kind::Oversize, {}};
    }
    if (nl == std::string_view::npos) break;
    // The rest of a line already reported ends here, so it yields no second item.
    if (skipping_) {
      skipping_ = false;
      continue;
    }
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    StdinItem item{StdinItem::Kind::Line, std::move(line_)};
    line_.clear();
    return item;
  }
  return std::nullopt;
}

std::optional<StdinItem> LineReader::take_tail() {
  // A skipped line cut off by the end was already reported, and input ending in a line feed leaves
  // nothing over.
  if (skipping_ || line_.empty()) return std::nullopt;
  if (line_.back() == '\r') line_.pop_back();
  StdinItem item{StdinItem::Kind::Line, std::move(line_)};
  line_.clear();
  return item;
}

void LineReader::read_more() {
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended_ = true;
      return;
    }
    chunk_ = std::string_view(buf_.data(), static_cast<size_t>(n));
    return;
  }
}

std::optional<StdinItem> LineReader::next() {
  for (;;) {
    if (auto item = take_buffered()) return item;
    if (ended_) return take_tail();
    read_more();
  }
}

terminal::RecvStatus LineReader::try_next(std::optional<StdinItem>& out) {
  for (;;) {
    if ((out = take_buffered())) return terminal::RecvStatus::Item;
    if (ended_) {
      out = take_tail();
      return out ? terminal::RecvStatus::Item : terminal::RecvStatus::Closed;
    }
    // A zero timeout makes poll return at once, so the read below is reached only when it will not
    // wait.
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return terminal::RecvStatus::Empty;
    // Readable, hung up or failed: the read tells which without waiting.
    read_more();
  }
}

namespace {

void read_lines(terminal::Sender<StdinItem> out, int fd, size_t limit) {
  LineReader reader(fd, limit);
  while (auto item = reader.next()) {
    // A failed send ends the thread, since further items could not be delivered.
    if (!out.send(std::move(*item))) return;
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
