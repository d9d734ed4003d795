#pragma once
// Loading and saving the crash history of the runtime folder.

#include <filesystem>

#include "broker/types/crash_insights.hpp"
#include "common/error.hpp"

namespace atb::runtime {

// A missing or invalid file gives no records and max_records 500.
types::CrashInsights load_crash_insights(const std::filesystem::path& path);
Result<void> save_crash_insights(const types::CrashInsights& insights, const std::filesystem::path& path);

}  // namespace atb::runtime
