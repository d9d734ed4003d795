#pragma once
// Loading and saving the crash history of the runtime folder.

#include <filesystem>

#include "broker/types/crash_insights.hpp"
#include "common/error.hpp"

namespace atb::runtime {

// A missing or unreadable file gives no records and max_records 500; one that
// is not a crash history is moved aside as "<file>.corrupt-<unix ms>" first.
types::CrashInsights load_crash_insights(const std::filesystem::path& path);
// Merged with the file as it is now (another broker may have added records),
// each record once, oldest first, within `max_records`.
Result<void> save_crash_insights(const types::CrashInsights& insights, const std::filesystem::path& path);

}  // namespace atb::runtime
