/*
 * Cuts appended bytes into lines; scanned_ marks the part of pending_ already searched, so a long
 * partial line is not searched again after each append.
 */
#include "broker/protocol/line_buffer.hpp"

namespace atb::protocol {

std::string_view strip_line_end(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::optional<std::string> LineBuffer::next_line() {
  const std::size_t nl = pending_.find('\n', scanned_);
  if (nl == std::string::npos) {
    scanned_ = pending_.size();
    return std::nullopt;
  }
  // Copied before the erase, because the stripped view points into pending_.
  std::string line(strip_line_end(std::string_view(pending_).substr(0, nl + 1)));
  pending_.erase(0, nl + 1);
  scanned_ = 0;
  return line;
}

// Call once next_line has nothing more, or complete lines come back joined.
std::optional<std::string> LineBuffer::take_rest() {
  if (pending_.empty()) return std::nullopt;
  std::string rest(strip_line_end(pending_));
  pending_.clear();
  scanned_ = 0;
  return rest;
}

}  // namespace atb::protocol
