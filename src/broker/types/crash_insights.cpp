/*
 * Reads and writes crash history and telemetry preferences as JSON. Malformed input comes back as
 * an error in the JsonResult, and the caller does the file access itself.
 */
#include "broker/types/crash_insights.hpp"

namespace atb::types {

json::JsonResult<CrashInsights> crash_insights_from_slice(std::string_view bytes) {
  return json::record_from_json_bytes<CrashInsights>(bytes);
}

json::JsonResult<TelemetryPrefs> telemetry_prefs_from_slice(std::string_view bytes) {
  return json::record_from_json_bytes<TelemetryPrefs>(bytes);
}

std::string crash_insights_to_text(const CrashInsights& insights) {
  return json::to_json_text_pretty(insights);
}

std::string telemetry_prefs_to_text(const TelemetryPrefs& prefs) {
  return json::to_json_text_pretty(prefs);
}

}  // namespace atb::types
