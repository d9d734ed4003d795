#include "broker/runtime/crash_file.hpp"

#include <algorithm>

#include "broker/loop_state/state_file.hpp"
#include "broker/loop_state/temp_file.hpp"
#include "common/file_bounds.hpp"
#include "common/read_file.hpp"
#include "common/platform.hpp"

namespace atb::runtime {

namespace {

// The file's records and ours, each record once: brokers of other names in
// the same folder share the file and add their own while this one runs.
types::CrashInsights merged_with(const types::CrashInsights& on_disk, const types::CrashInsights& ours) {
  types::CrashInsights out;
  out.max_records = ours.max_records;
  out.records = on_disk.records;
  std::vector<bool> matched(out.records.size(), false);
  for (const auto& record : ours.records) {
    bool found = false;
    for (std::size_t i = 0; i < matched.size() && !found; ++i) {
      if (!matched[i] && out.records[i] == record) matched[i] = found = true;
    }
    if (!found) out.records.push_back(record);
  }
  std::stable_sort(
      out.records.begin(), out.records.end(),
      [](const types::CrashRecord& a, const types::CrashRecord& b) { return a.timestamp < b.timestamp; });
  if (out.records.size() > out.max_records) {
    auto excess = out.records.size() - static_cast<std::size_t>(out.max_records);
    out.records.erase(out.records.begin(), out.records.begin() + static_cast<std::ptrdiff_t>(excess));
  }
  return out;
}

}  // namespace

types::CrashInsights load_crash_insights(const std::filesystem::path& path) {
  // The broker's own folder: what is no regular file within its bound is
  // kept aside like content that does not parse.
  auto read = platform::read_outside_file(path, {file_bounds::kCrashFile});
  if (!read.ok()) {
    move_corrupt_file_aside(path, read.error().chain_text());
    return {};
  }
  if (!*read) return {};
  auto parsed = types::crash_insights_from_slice(**read);
  if (!parsed.ok()) {
    // Kept for the user to look at, as the state and pending files are.
    move_corrupt_file_aside(path, parsed.error().to_string());
    return {};
  }
  return std::move(parsed).value();
}

Result<void> save_crash_insights(const types::CrashInsights& insights, const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return Error(ec.message());
  }
  const types::CrashInsights merged = merged_with(load_crash_insights(path), insights);
  // Through a temporary file: a crash during the write keeps the old history.
  auto failed = write_via_temp_file(path, types::crash_insights_to_text(merged));
  if (!failed) return ok();
  return std::move(failed->cause).context("failed writing crash insights to " + path.string());
}

}  // namespace atb::runtime
