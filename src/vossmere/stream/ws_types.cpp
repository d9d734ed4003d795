/*
 * Turns lifecycle changes into short log text and computes the capped, doubling wait before a
 * reconnect attempt.
 */
#include "vossmere/stream/ws_types.hpp"

#include <algorithm>
#include <limits>

namespace vossmere {

std::string describe(const WsLifecycle& change) {
  switch (change.kind) {
    case WsLifecycle::Kind::Open:
      return "Open";
    case WsLifecycle::Kind::Close:
      return "Close";
    case WsLifecycle::Kind::Error:
      return "Error(" + change.error + ")";
    case WsLifecycle::Kind::Reconnecting:
      return "Reconnecting(" + std::to_string(change.attempt) + ")";
  }
  return "?";
}

std::uint64_t reconnect_delay_ms(std::uint32_t attempt, std::uint64_t max_delay_ms) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint64_t kBase = 1000;
  const std::uint32_t exponent = attempt == 0 ? 0 : attempt - 1;
  // Shifting a 64-bit value by 64 or more is undefined, so such exponents saturate.
  const std::uint64_t power = exponent >= 64 ? kMax : (std::uint64_t{1} << exponent);
  // Dividing first detects overflow before the product is formed.
  const std::uint64_t delay = power > kMax / kBase ? kMax : power * kBase;
  // With max_delay_ms 30000, attempt 4 waits 8000 and attempt 6 is cut from 32000 to 30000.
  return std::min(delay, std::max(max_delay_ms, kBase));
}

}  // namespace vossmere
