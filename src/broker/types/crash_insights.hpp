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

#include "broker/types/record_io.hpp"

namespace atb::types {

std::string_view to_string(CrashCategory v);
ReadResult<CrashInsights> crash_insights_from_slice(std::string_view bytes);
ReadResult<TelemetryPrefs> telemetry_prefs_from_slice(std::string_view bytes);
// All seven keys, absent ones as null.
JsonValue crash_record_to_value(const CrashRecord& record);
std::string crash_insights_to_text(const CrashInsights& insights);
std::string telemetry_prefs_to_text(const TelemetryPrefs& prefs);

}  // namespace atb::types
