/*
 * Defines the crash history and the telemetry choice that are kept as JSON, together with the
 * descriptions that map their members to keys. The from_slice functions parse bytes into these
 * structs and the to_text functions produce indented text that the same descriptions can read
 * back.
 */
#pragma once
// Crash history (crash-insights.json) and telemetry preferences (telemetry.json).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace atb::types {

// "error" comes before "signal".
enum class CrashCategory { Oom, Segfault, Error, Signal, Unknown };
// These texts are what the file stores, so an enumerator can be renamed freely, but changing a
// text makes existing records unreadable.
constexpr auto json_enum(const CrashCategory*) {
  return json::enumeration<CrashCategory>({{CrashCategory::Oom, "oom"},
                                           {CrashCategory::Segfault, "segfault"},
                                           {CrashCategory::Error, "error"},
                                           {CrashCategory::Signal, "signal"},
                                           {CrashCategory::Unknown, "unknown"}});
}

struct CrashRecord {
  std::string agent_name;
  // Not marked defaulted, like signal, so an array form has to hold a place for it even when it
  // has no value.
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> signal;
  std::uint64_t timestamp = 0;  // whole seconds since the Unix epoch
  std::uint64_t uptime_secs = 0;
  CrashCategory category = CrashCategory::Unknown;
  std::string description;
  bool operator==(const CrashRecord&) const = default;
};
// No field is defaulted: the array form needs all seven.
constexpr auto json_record(const CrashRecord*) {
  using json::field;
  using R = CrashRecord;
  return json::record<R>("CrashRecord", field("agent_name", &R::agent_name),
                         field("exit_code", &R::exit_code), field("signal", &R::signal),
                         field("timestamp", &R::timestamp), field("uptime_secs", &R::uptime_secs),
                         field("category", &R::category), field("description", &R::description));
}

struct CrashInsights {
  std::vector<CrashRecord> records;  // oldest first
  // Carried as data alongside the records: neither the struct nor its JSON description trims the
  // list to this length.
  std::uint64_t max_records = 500;
  bool operator==(const CrashInsights&) const = default;
};
constexpr auto json_record(const CrashInsights*) {
  using json::field;
  using R = CrashInsights;
  return json::record<R>("CrashInsights", field("records", &R::records),
                         field("max_records", &R::max_records).defaulted());
}

struct TelemetryPrefs {
  // Three states: absent means no choice is recorded, which differs from an explicit false.
  std::optional<bool> enabled;
  // Kept as plain text; reading it does not check that it is a date or time.
  std::optional<std::string> notified_at;
  bool operator==(const TelemetryPrefs&) const = default;
};
constexpr auto json_record(const TelemetryPrefs*) {
  using json::field;
  using R = TelemetryPrefs;
  return json::record<R>("TelemetryPrefs", field("enabled", &R::enabled).defaulted(),
                         field("notified_at", &R::notified_at).defaulted());
}

json::JsonResult<CrashInsights> crash_insights_from_slice(std::string_view bytes);
json::JsonResult<TelemetryPrefs> telemetry_prefs_from_slice(std::string_view bytes);
std::string crash_insights_to_text(const CrashInsights& insights);
std::string telemetry_prefs_to_text(const TelemetryPrefs& prefs);

}  // namespace atb::types
