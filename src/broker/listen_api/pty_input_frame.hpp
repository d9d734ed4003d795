#pragma once
// What one message received on the terminal-input WebSocket asks for.

#include <string>
#include <string_view>
#include <variant>

namespace atb::listen_api {

namespace pty_frame {
struct Input {
  std::string data;
  bool operator==(const Input&) const = default;
};
struct Ping {
  std::string payload;
  bool operator==(const Ping&) const = default;
};
struct Ignore {
  bool operator==(const Ignore&) const = default;
};
struct Close {
  bool operator==(const Close&) const = default;
};
struct Invalid {
  std::string message;
  bool operator==(const Invalid&) const = default;
};
}  // namespace pty_frame

using PtyInputFrame =
    std::variant<pty_frame::Input, pty_frame::Ping, pty_frame::Ignore, pty_frame::Close, pty_frame::Invalid>;

enum class WsMessageKind { Text, Binary, Ping, Pong, Close };

// Text: a {"type":"pty_input","data":...} object (white space around it
// allowed) gives its data, any other text is written as received. Binary:
// the bytes when they are UTF-8, never read as JSON.
PtyInputFrame parse_pty_input_frame(WsMessageKind kind, std::string payload);

}  // namespace atb::listen_api
