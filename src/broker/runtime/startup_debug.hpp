#pragma once
// "[agent-trellan][startup +{ms}ms] {text}" lines on standard error while
// AGENT_TRELLAN_STARTUP_DEBUG is on.

#include <chrono>
#include <string>
#include <string_view>

namespace atb::runtime {

struct StartupDebug {
  bool enabled = false;
  std::chrono::steady_clock::time_point started_at;
  void line(std::string_view text) const;
};

std::string startup_debug_text(std::chrono::steady_clock::duration elapsed, std::string_view text);

}  // namespace atb::runtime
