/*
 * Formats a start-up progress line and, when enabled, writes it to stderr in one call and flushes
 * it.
 */
#include "broker/runtime/startup_debug.hpp"

#include <cstdio>

namespace atb::runtime {

std::string startup_debug_text(std::chrono::steady_clock::duration elapsed, std::string_view text) {
  // The cast cuts towards zero, so 1999.9 ms shows as +1999ms.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return "[agent-trellan][startup +" + std::to_string(ms) + "ms] " + std::string(text) + "\n";
}

void StartupDebug::line(std::string_view text) const {
  if (!enabled) return;
  auto out = startup_debug_text(std::chrono::steady_clock::now() - started_at, text);
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

}  // namespace atb::runtime
