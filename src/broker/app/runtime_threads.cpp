#include "broker/app/runtime_threads.hpp"

#include <string_view>

#include "broker/telemetry/settings.hpp"
#include "common/platform.hpp"

namespace atb::app {

namespace {
constexpr size_t kWrapRuntimeThreads = 2;
}  // namespace

bool usage_telemetry_possible() {
  return platform::env_var_nonblank(telemetry::kTelemetryKeyVar).has_value();
}

std::optional<size_t> runtime_threads_for(const std::vector<std::string>& args) {
  // The subcommand comes first: the program takes no options of its own before it.
  if (args.size() < 2) return std::nullopt;
  const std::string_view mode = args[1];
  if (mode == "pty" || mode == "headless" || mode == "app-server") return usage_telemetry_possible() ? 1 : 0;
  if (mode == "wrap") return kWrapRuntimeThreads;
  return std::nullopt;
}

}  // namespace atb::app
