/*
 * Names how a process ended, appends crash records to a bounded history and sums that history up
 * as JSON. Records are added at the back, so position stands for age: trimming cuts the front and
 * the summary reads its windows from the tail. The caller joins the steps, building the record
 * itself before it calls record_crash. Nothing here locks, so calls that share one history must
 * not overlap.
 */
#include "broker/loop_state/crash_insights.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include "broker/protocol/record_utils.hpp"
#include "json/json.hpp"

namespace atb::runtime {

namespace {

constexpr std::size_t kRecentRecords = 20;
constexpr std::size_t kHealthWindow = 50;
constexpr std::uint64_t kRecentCrashSecs = 3600;

// Only `text` is folded, so `upper` must already be in capitals or nothing with letters can match.
bool same_ascii_letters(std::string_view text, std::string_view upper) {
  if (text.size() != upper.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

}  // namespace

std::pair<types::CrashCategory, std::string> classify_exit(std::optional<std::int32_t> exit_code,
                                                           const std::optional<std::string>& signal) {
  using types::CrashCategory;
  // The signal may come as a number or a name in any case: "9" and "sigkill" both give Oom, and
  // "15" falls through to the general Signal category.
  if (signal) {
    const std::string& s = *signal;
    if (s == "9" || same_ascii_letters(s, "SIGKILL"))
      return {CrashCategory::Oom, "Killed by signal " + s + " (possible OOM)"};
    if (s == "11" || same_ascii_letters(s, "SIGSEGV"))
      return {CrashCategory::Segfault, "Segmentation fault (signal " + s + ")"};
    return {CrashCategory::Signal, "Killed by signal " + s};
  }
  if (!exit_code) return {CrashCategory::Unknown, "Unknown exit status"};
  // 137 and 139 are 128 plus signals 9 and 11, the way a shell reports a child killed by a signal,
  // so they get the same categories as those signals above.
  switch (*exit_code) {
    case 137:
      return {CrashCategory::Oom, "Exit code 137 (likely OOM killed)"};
    case 139:
      return {CrashCategory::Segfault, "Exit code 139 (segmentation fault)"};
    case 0:
      return {CrashCategory::Unknown, "Exited with unexpected code 0"};
    default:
      return {CrashCategory::Error, "Exited with code " + std::to_string(*exit_code)};
  }
}

void record_crash(types::CrashInsights& insights, types::CrashRecord record) {
  auto& records = insights.records;
  records.push_back(std::move(record));
  if (records.size() > insights.max_records) {
    // Normally one record too many, but a history already over its bound is cut in one go: 12
    // records with a bound of 10 lose the first 2. A bound of 0 leaves the list empty.
    auto excess = records.size() - static_cast<std::size_t>(insights.max_records);
    records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(excess));
  }
}

nlohmann::json crash_insights_summary(const types::CrashInsights& insights, std::uint64_t now) {
  const auto& records = insights.records;
  auto recent = nlohmann::json::array();
  // The size is compared before subtracting because it is unsigned: 25 records start at index 5,
  // while 8 start at 0 and do not wrap around.
  for (std::size_t i = records.size() > kRecentRecords ? records.size() - kRecentRecords : 0;
       i < records.size(); ++i)
    recent.push_back(json::record_to_json_value(records[i]));

  struct Pattern {
    types::CrashCategory category;
    std::uint64_t count = 0;
    std::vector<std::string> agents;
  };
  std::vector<Pattern> patterns;
  for (const auto& r : records) {
    auto it = std::find_if(patterns.begin(), patterns.end(),
                           [&](const Pattern& p) { return p.category == r.category; });
    // Inserting may move the vector's storage, so the iterator is taken from the insert's result.
    if (it == patterns.end()) it = patterns.insert(patterns.end(), Pattern{r.category, 0, {}});
    it->count += 1;
    // Agents are listed once each while the count takes every record: two crashes of "a" and one
    // of "b" in a category give count 3 and agents a, b.
    if (std::find(it->agents.begin(), it->agents.end(), r.agent_name) == it->agents.end())
      it->agents.push_back(r.agent_name);
  }
  protocol::sort_by_count_descending(patterns, [](const Pattern& p) { return p.count; });
  auto pattern_values = nlohmann::json::array();
  for (const auto& p : patterns)
    pattern_values.push_back(
        {{"agents", p.agents}, {"category", std::string(json::enum_text(p.category))}, {"count", p.count}});

  // Signed, because 50 recent crashes take it down to -400 before it is raised to 0. Three recent
  // crashes give 70, and ten or more give 0.
  std::int64_t score = 100;
  for (std::size_t i = records.size() > kHealthWindow ? records.size() - kHealthWindow : 0;
       i < records.size(); ++i) {
    auto ts = records[i].timestamp;
    // A timestamp ahead of `now` counts as age 0, hence recent, where a plain unsigned subtraction
    // would wrap to a huge age. A crash exactly 3600 seconds old no longer counts.
    auto age = now > ts ? now - ts : 0;
    if (age < kRecentCrashSecs) score -= 10;
  }
  score = std::max<std::int64_t>(score, 0);

  // The total is the number of records still held, so those dropped by record_crash are not in it.
  return {{"health_score", score},
          {"patterns", std::move(pattern_values)},
          {"recent", std::move(recent)},
          {"total_crashes", records.size()}};
}

nlohmann::json crash_insights_summary(const types::CrashInsights& insights) {
  return crash_insights_summary(insights, now_unix_secs());
}

std::uint64_t now_unix_secs() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace atb::runtime
