#pragma once
// Splits a byte stream into frame lines: a line ends at "\n" and a carriage
// return just before it is dropped. Every line is handed on, empty ones too.

#include <optional>
#include <string>
#include <string_view>

namespace atb::protocol {

class LineBuffer {
 public:
  void append(std::string_view bytes) { pending_.append(bytes); }
  // The next complete line, if one has arrived.
  std::optional<std::string> next_line();
  // What is left after the stream ended without a final line feed.
  std::optional<std::string> take_rest();

 private:
  std::string pending_;
  std::size_t scanned_ = 0;
};

// A line as read, with its "\n" (and a "\r" before it) removed.
std::string_view strip_line_end(std::string_view line);

}  // namespace atb::protocol
