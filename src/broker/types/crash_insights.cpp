#include "broker/types/crash_insights.hpp"

#include <array>

namespace atb::types {

namespace {

constexpr std::array<std::string_view, 5> kCategories{"oom", "segfault", "error", "signal", "unknown"};

const RecordDesc<CrashRecord>& record_desc() {
  using R = CrashRecord;
  static const RecordDesc<R> d{
      "CrashRecord",
      {
          {"agent_name", {}, Presence::Required, [](In& in, R& r) { return read_str(in, r.agent_name); }},
          {"exit_code", {}, Presence::Optional, [](In& in, R& r) { return read_optional(in, r.exit_code, read_i32); }},
          {"signal", {}, Presence::Optional, [](In& in, R& r) { return read_opt_str(in, r.signal); }},
          {"timestamp", {}, Presence::Required, [](In& in, R& r) { return read_u64(in, r.timestamp); }},
          {"uptime_secs", {}, Presence::Required, [](In& in, R& r) { return read_u64(in, r.uptime_secs); }},
          {"category", {}, Presence::Required, [](In& in, R& r) { return read_enum(in, kCategories, r.category); }},
          {"description", {}, Presence::Required, [](In& in, R& r) { return read_str(in, r.description); }},
      }};
  return d;
}

const RecordDesc<CrashInsights>& insights_desc() {
  using R = CrashInsights;
  static const RecordDesc<R> d{
      "CrashInsights",
      {
          {"records", {}, Presence::Required,
           [](In& in, R& r) {
             return read_list(in, r.records, [](In& i, CrashRecord& c) { return read_record(i, record_desc(), c); });
           }},
          {"max_records", {}, Presence::Defaulted, [](In& in, R& r) { return read_u64(in, r.max_records); }},
      }};
  return d;
}

const RecordDesc<TelemetryPrefs>& prefs_desc() {
  using R = TelemetryPrefs;
  static const RecordDesc<R> d{
      "TelemetryPrefs",
      {
          {"enabled", {}, Presence::OptionalDefaulted, [](In& in, R& r) { return read_opt_bool(in, r.enabled); }},
          {"notified_at", {}, Presence::OptionalDefaulted,
           [](In& in, R& r) { return read_opt_str(in, r.notified_at); }},
      }};
  return d;
}

template <class J>
J record_object(const CrashRecord& r) {
  J v = J::object();
  v["agent_name"] = r.agent_name;
  v["exit_code"] = r.exit_code ? J(*r.exit_code) : J(nullptr);
  v["signal"] = r.signal ? J(*r.signal) : J(nullptr);
  v["timestamp"] = r.timestamp;
  v["uptime_secs"] = r.uptime_secs;
  v["category"] = to_string(r.category);
  v["description"] = r.description;
  return v;
}

}  // namespace

std::string_view to_string(CrashCategory v) { return kCategories[static_cast<size_t>(v)]; }

ReadResult<CrashInsights> crash_insights_from_slice(std::string_view bytes) {
  return read_text<CrashInsights>(bytes, [](In& in, CrashInsights& c) { return read_record(in, insights_desc(), c); });
}

ReadResult<TelemetryPrefs> telemetry_prefs_from_slice(std::string_view bytes) {
  return read_text<TelemetryPrefs>(bytes, [](In& in, TelemetryPrefs& p) { return read_record(in, prefs_desc(), p); });
}

JsonValue crash_record_to_value(const CrashRecord& record) { return record_object<JsonValue>(record); }

std::string crash_insights_to_text(const CrashInsights& insights) {
  OrderedJson records = OrderedJson::array();
  for (const auto& r : insights.records) records.push_back(record_object<OrderedJson>(r));
  OrderedJson root = OrderedJson::object();
  root["records"] = std::move(records);
  root["max_records"] = insights.max_records;
  return to_pretty(root);
}

std::string telemetry_prefs_to_text(const TelemetryPrefs& prefs) {
  OrderedJson root = OrderedJson::object();
  root["enabled"] = opt_or_null(prefs.enabled);
  root["notified_at"] = opt_or_null(prefs.notified_at);
  return to_pretty(root);
}

}  // namespace atb::types
