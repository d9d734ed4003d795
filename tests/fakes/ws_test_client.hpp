#pragma once
// A WebSocket client for tests: upgrade with custom headers, send text,
// binary, Ping, Pong and Close, and take what arrives (messages, Pings,
// Pongs, the close) one at a time with a deadline. Beast stays inside.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace atb_test {

class WsTestClient {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  struct Received {
    enum class Kind { Text, Binary, Ping, Pong, Close };
    Kind kind = Kind::Text;
    // Payload; for Close the code ("0" without one) and reason, or "error: ..."
    // when the connection failed without a Close.
    std::string data;
    bool operator==(const Received&) const = default;
  };

  // The outcome of an upgrade that did not happen.
  struct Refused {
    unsigned status = 0;  // 0: no HTTP answer at all
    std::string body;
  };

  ~WsTestClient();
  WsTestClient(const WsTestClient&) = delete;
  WsTestClient& operator=(const WsTestClient&) = delete;

  // Connected and upgraded, or the refusal.
  static std::pair<std::unique_ptr<WsTestClient>, Refused> connect(std::uint16_t port,
                                                                   const std::string& target,
                                                                   const Headers& headers = {});

  bool send_text(const std::string& text);
  bool send_binary(const std::string& bytes);
  bool ping(const std::string& payload);
  bool pong(const std::string& payload);
  // Sends a Close frame (with a normal code unless `with_code` is false)
  // without waiting for the answer.
  bool close(bool with_code = true);

  // The next thing that arrived; none when nothing came in time. After a
  // Close (or a failed read) nothing more comes.
  std::optional<Received> next(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The next text or binary message, Pings and Pongs counted on the way.
  std::optional<Received> next_message(std::chrono::milliseconds limit = std::chrono::seconds(20));
  std::size_t pings_seen() const { return pings_; }

 private:
  struct Impl;
  explicit WsTestClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::size_t pings_ = 0;
};

}  // namespace atb_test
