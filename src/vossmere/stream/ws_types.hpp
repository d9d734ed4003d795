#pragma once
// Values of the stream client: its options, the lifecycle changes it
// publishes, the commands its connection task takes, and the backoff rule.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vossmere {

inline constexpr std::size_t kTypedEventCapacity = 1024;
inline constexpr std::size_t kRawEventCapacity = 1024;
inline constexpr std::size_t kLifecycleCapacity = 128;
inline constexpr std::size_t kCommandQueueCapacity = 32;
inline constexpr std::uint32_t kDefaultMaxReconnectAttempts = 10;
inline constexpr std::uint64_t kDefaultMaxReconnectDelayMs = 30000;
inline constexpr std::chrono::milliseconds kDefaultPingInterval{30000};
inline constexpr std::size_t kDroppedTextChars = 200;

struct WsClientOptions {
  std::string token;
  std::optional<std::string> base_url;
  std::optional<std::string> origin_surface;
  std::optional<std::string> origin_client;
  std::optional<std::string> origin_version;
  std::optional<std::uint32_t> max_reconnect_attempts;
  std::optional<std::uint64_t> max_reconnect_delay_ms;
  bool log_dropped_messages = false;
  // Test hooks: every backoff wait is multiplied by this factor (1 in
  // production); the ping period; a private trust store for wss peers.
  double backoff_scale = 1.0;
  std::chrono::milliseconds ping_interval = kDefaultPingInterval;
  std::optional<std::string> ca_file;
};

// A change of the stream connection.
struct WsLifecycle {
  enum class Kind { Open, Close, Error, Reconnecting };
  Kind kind = Kind::Open;
  std::string error;          // Error only
  std::uint32_t attempt = 0;  // Reconnecting only, from 1

  static WsLifecycle open() { return {Kind::Open, {}, 0}; }
  static WsLifecycle close() { return {Kind::Close, {}, 0}; }
  static WsLifecycle failure(std::string text) { return {Kind::Error, std::move(text), 0}; }
  static WsLifecycle reconnecting(std::uint32_t attempt) { return {Kind::Reconnecting, {}, attempt}; }
  bool operator==(const WsLifecycle&) const = default;
};

// "Open", "Close", "Error(text)", "Reconnecting(n)": for logs and test output.
std::string describe(const WsLifecycle& change);

struct WsSubscribe {
  std::vector<std::string> channels;
};
struct WsUnsubscribe {
  std::vector<std::string> channels;
};
struct WsDisconnect {};
using WsCommand = std::variant<WsSubscribe, WsUnsubscribe, WsDisconnect>;

// Milliseconds before reconnect attempt `attempt` (0 counts as 1):
// min(1000 * 2^(attempt-1), max(max_delay_ms, 1000)), saturating.
std::uint64_t reconnect_delay_ms(std::uint32_t attempt, std::uint64_t max_delay_ms);

}  // namespace vossmere
