#pragma once
// The crash history's operations: naming an exit, appending a record within
// the history's bound, and the summary answered to local API clients.
// Loading and saving the file are in crash_file.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "broker/types/crash_insights.hpp"

namespace atb::runtime {

// A signal decides alone; the exit code counts only without one.
std::pair<types::CrashCategory, std::string> classify_exit(std::optional<std::int32_t> exit_code,
                                                           const std::optional<std::string>& signal);

// Appends, then drops the oldest records beyond `max_records`.
void record_crash(types::CrashInsights& insights, types::CrashRecord record);

// {health_score, patterns, recent, total_crashes}; ages are measured from
// `now_unix_secs`.
nlohmann::json crash_insights_summary(const types::CrashInsights& insights, std::uint64_t now_unix_secs);
nlohmann::json crash_insights_summary(const types::CrashInsights& insights);

// Whole seconds since the Unix epoch; 0 before it.
std::uint64_t now_unix_secs();

}  // namespace atb::runtime
