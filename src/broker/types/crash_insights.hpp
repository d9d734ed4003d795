#pragma once
// Crash history (crash-insights.json) and telemetry preferences (telemetry.json).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace atb::types {

enum class CrashCategory { Oom, Segfault, Error, Signal, Unknown };

struct CrashRecord {
  std::string agent_name;
  std::optional<int32_t> exit_code;
  std::optional<std::string> signal;
  uint64_t timestamp = 0;  // whole seconds since the Unix epoch
  uint64_t uptime_secs = 0;
  CrashCategory category = CrashCategory::Unknown;
  std::string description;
  bool operator==(const CrashRecord&) const = default;
};

struct CrashInsights {
  std::vector<CrashRecord> records;  // oldest first
  uint64_t max_records = 500;
  bool operator==(const CrashInsights&) const = default;
};

struct TelemetryPrefs {
  std::optional<bool> enabled;
  std::optional<std::string> notified_at;
  bool operator==(const TelemetryPrefs&) const = default;
};

}  // namespace atb::types
