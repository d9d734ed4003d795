/*
 * Checks how a worker's exit becomes a crash record and what happens to the record afterwards. An
 * exit code or signal is classified, records are appended to a bounded history, and the history is
 * condensed into a summary with a health score. The last group of tests uses real files in a
 * temporary folder to check loading, saving, merging and the handling of damaged files. Times are
 * passed in as plain second counts, so no result depends on the clock.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "broker/runtime/crash_file.hpp"
#include "broker/loop_state/crash_insights.hpp"

namespace {

using namespace atb::runtime;
using atb::types::CrashCategory;
using atb::types::CrashInsights;
using atb::types::CrashRecord;

// A signal takes precedence over an exit code: 137 with signal "15" is a plain signal, not an
// out-of-memory kill. Even an empty signal text counts as a signal.
TEST(ClassifyExit, Table) {
  struct Case {
    std::optional<std::int32_t> code;
    std::optional<std::string> signal;
    CrashCategory category;
    std::string description;
  };
  // Signal texts are compared whole and without regard to case, but are neither trimmed nor read
  // as numbers, so " 9" and "09" miss the "9" case. The description repeats the text as it was
  // given. Codes 137 and 139 are the shell's 128 + 9 and 128 + 11, hence the same categories as
  // those signals. Code 0 is Unknown rather than Error.
  const std::vector<Case> cases = {
      {std::nullopt, "9", CrashCategory::Oom, "Killed by signal 9 (possible OOM)"},
      {std::nullopt, "SIGKILL", CrashCategory::Oom, "Killed by signal SIGKILL (possible OOM)"},
      {std::nullopt, "sigKill", CrashCategory::Oom, "Killed by signal sigKill (possible OOM)"},
      {std::nullopt, "11", CrashCategory::Segfault, "Segmentation fault (signal 11)"},
      {std::nullopt, "sigsegv", CrashCategory::Segfault, "Segmentation fault (signal sigsegv)"},
      {std::nullopt, "SIGTERM", CrashCategory::Signal, "Killed by signal SIGTERM"},
      {std::nullopt, " 9", CrashCategory::Signal, "Killed by signal  9"},
      {std::nullopt, "09", CrashCategory::Signal, "Killed by signal 09"},
      {std::nullopt, "SIGKILLX", CrashCategory::Signal, "Killed by signal SIGKILLX"},
      {137, "15", CrashCategory::Signal, "Killed by signal 15"},
      {0, "", CrashCategory::Signal, "Killed by signal "},
      {std::nullopt, std::nullopt, CrashCategory::Unknown, "Unknown exit status"},
      {137, std::nullopt, CrashCategory::Oom, "Exit code 137 (likely OOM killed)"},
      {139, std::nullopt, CrashCategory::Segfault, "Exit code 139 (segmentation fault)"},
      {0, std::nullopt, CrashCategory::Unknown, "Exited with unexpected code 0"},
      {1, std::nullopt, CrashCategory::Error, "Exited with code 1"},
      {-1, std::nullopt, CrashCategory::Error, "Exited with code -1"},
      {INT32_MIN, std::nullopt, CrashCategory::Error, "Exited with code -2147483648"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.code.value_or(999) << "/" << c.signal.value_or("<none>"));
    auto [category, description] = classify_exit(c.code, c.signal);
    EXPECT_EQ(category, c.category);
    EXPECT_EQ(description, c.description);
  }
}

// Exit code and signal stay unset, and the description is fixed, so two calls with the same
// arguments give equal records. The merge test relies on that.
CrashRecord record(std::string agent, CrashCategory category, std::uint64_t timestamp = 1000) {
  CrashRecord r;
  r.agent_name = std::move(agent);
  r.category = category;
  r.timestamp = timestamp;
  r.description = "d";
  return r;
}

TEST(RecordCrash, TrimsOldestFirst) {
  struct Case {
    std::uint64_t max_records;
    int recorded;
    std::vector<std::string> kept;
  };
  // With a bound of 3 and four crashes, a0 is dropped and a1 to a3 stay. A bound of 0 keeps
  // nothing, not even the crash just recorded.
  const std::vector<Case> cases = {
      {3, 4, {"a1", "a2", "a3"}},
      {3, 3, {"a0", "a1", "a2"}},
      {1, 2, {"a1"}},
      {0, 2, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_records);
    CrashInsights insights;
    insights.max_records = c.max_records;
    for (int i = 0; i < c.recorded; ++i)
      record_crash(insights, record("a" + std::to_string(i), CrashCategory::Error));
    std::vector<std::string> names;
    for (const auto& r : insights.records) names.push_back(r.agent_name);
    EXPECT_EQ(names, c.kept);
  }
}

TEST(RecordCrash, OversizedLoadedHistoryIsTrimmedByTheNextRecord) {
  CrashInsights insights;
  insights.max_records = 2;
  // Pushed straight into the vector, because record_crash would trim on the way and the history
  // could not grow past its bound.
  for (int i = 0; i < 5; ++i)
    insights.records.push_back(record("old" + std::to_string(i), CrashCategory::Oom));
  // One call has to remove as many as needed, not just one: 5 + 1 records against a bound of 2
  // drop old0 to old3.
  record_crash(insights, record("new", CrashCategory::Oom));
  ASSERT_EQ(insights.records.size(), 2u);
  EXPECT_EQ(insights.records[0].agent_name, "old4");
  EXPECT_EQ(insights.records[1].agent_name, "new");
}

TEST(CrashSummary, EmptyHistory) {
  auto summary = crash_insights_summary(CrashInsights{}, 5000);
  // Comparing the dumped text also pins that the lists are empty arrays, not null or left out.
  EXPECT_EQ(summary.dump(), R"({"health_score":100,"patterns":[],"recent":[],"total_crashes":0})");
}

TEST(CrashSummary, RecentHoldsTheLastTwentyOldestFirst) {
  CrashInsights insights;
  for (int i = 1; i <= 25; ++i) {
    auto r = record("agent" + std::to_string(i), CrashCategory::Error);
    // Only the newest record gets an exit code, so the two ends of the list show both forms: a
    // number, and null for an absent value.
    if (i == 25) {
      r.exit_code = 3;
      r.signal = std::nullopt;
    }
    insights.records.push_back(r);
  }
  // The records are stamped 1000, which makes them far older than an hour at this time, so 25
  // crashes cost no points.
  auto summary = crash_insights_summary(insights, 1'000'000);
  EXPECT_EQ(summary["total_crashes"], 25);
  ASSERT_EQ(summary["recent"].size(), 20u);
  // 25 records less the 20 kept leaves the first five out, so the list starts at agent6.
  EXPECT_EQ(summary["recent"][0]["agent_name"], "agent6");
  EXPECT_EQ(summary["recent"][19]["agent_name"], "agent25");
  EXPECT_EQ(summary["recent"][19]["exit_code"], 3);
  EXPECT_TRUE(summary["recent"][0]["exit_code"].is_null());
  EXPECT_TRUE(summary["recent"][0]["signal"].is_null());
  EXPECT_EQ(summary["recent"][0]["category"], "error");
  // Absent values are written as null, so the field count is the same for every record.
  EXPECT_EQ(summary["recent"][0].size(), 7u);
  EXPECT_EQ(summary["health_score"], 100) << "every record is older than an hour";
}

// Each crash less than 3600 seconds old takes 10 points off 100, down to 0 at the lowest, and only
// the last fifty records are looked at.
TEST(CrashSummary, HealthScoreCountsTheLastHourWithinTheLastFifty) {
  struct Case {
    const char* label;
    std::vector<std::uint64_t> timestamps;  // oldest first
    std::uint64_t now;
    int score;
  };
  std::vector<std::uint64_t> sixty_recent(60, 9000);
  // 47 old records and 3 recent ones fill the window of fifty exactly, so all three count: 100 - 3
  // * 10 = 70.
  std::vector<std::uint64_t> old_then_three(47, 100);
  for (int i = 0; i < 3; ++i) old_then_three.push_back(9000);
  // The three recent records come before fifty old ones and so fall outside the window, leaving
  // the score at 100.
  std::vector<std::uint64_t> three_recent_then_fifty_old = {9000, 9000, 9000};
  for (int i = 0; i < 50; ++i) three_recent_then_fifty_old.push_back(100);
  // At 10000, a stamp of 6400 is exactly 3600 seconds old and no longer counts, while 6401 is 3599
  // and does. The stamp 20000 lies ahead of now; a plain unsigned subtraction would wrap to a huge
  // age and hide it, but it counts as age 0.
  const std::vector<Case> cases = {
      {"three within the hour", old_then_three, 10000, 70},
      {"ten or more", sixty_recent, 10000, 0},
      {"outside the last fifty", three_recent_then_fifty_old, 10000, 100},
      {"exactly an hour old is not recent", {6400}, 10000, 100},
      {"one second less is", {6401}, 10000, 90},
      {"a future timestamp has age 0", {20000}, 10000, 90},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    CrashInsights insights;
    for (auto ts : c.timestamps) insights.records.push_back(record("a", CrashCategory::Oom, ts));
    EXPECT_EQ(crash_insights_summary(insights, c.now)["health_score"], c.score);
  }
}

TEST(CrashSummary, PatternsByCountWithAgentsInFirstSeenOrder) {
  CrashInsights insights;
  // "c" comes first but its category has one crash against three, so the order by count is
  // visible. Agent "a" crashed twice for lack of memory: it is listed once, yet both crashes are
  // in the count.
  insights.records = {record("c", CrashCategory::Error), record("a", CrashCategory::Oom),
                      record("b", CrashCategory::Oom), record("a", CrashCategory::Oom)};
  auto patterns = crash_insights_summary(insights, 1'000'000)["patterns"];
  ASSERT_EQ(patterns.size(), 2u);
  EXPECT_EQ(patterns[0].dump(), R"({"agents":["a","b"],"category":"oom","count":3})");
  EXPECT_EQ(patterns[1].dump(), R"({"agents":["c"],"category":"error","count":1})");
}

// Gives each test its own folder, named after the process id and the test, so that parallel runs
// do not share files.
class CrashFile : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("atb-crash-" + std::to_string(::getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a folder left by an aborted run could otherwise bring old files
    // into this test.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The stream is a temporary, closed at the end of the statement, so the text is in the file
  // before the next load reads it.
  void write(const std::string& text) { std::ofstream(path()) << text; }
  std::filesystem::path path() const { return dir_ / "crash-insights.json"; }
  std::filesystem::path dir_;
};

TEST_F(CrashFile, DamagedOrMissingFilesLoadAsTheEmptyHistory) {
  // Besides broken JSON, this covers a missing or wrongly typed list, a repeated key and a record
  // without its other fields. One bad record discards the whole history.
  const std::vector<std::string> bad = {"",
                                        "not json",
                                        "{}",
                                        R"({"records": 3})",
                                        R"({"records": [], "records": []})",
                                        R"({"records": [{"agent_name": "a"}]})"};
  // Runs before anything is written, so this is the missing file.
  EXPECT_EQ(load_crash_insights(path()), CrashInsights{});
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    write(text);
    EXPECT_EQ(load_crash_insights(path()), CrashInsights{});
  }
  // An unknown key is tolerated, and an absent bound falls back to 500.
  write(R"({"records": [], "unknown": 1})");
  EXPECT_EQ(load_crash_insights(path()).max_records, 500u);
  write(R"({"records": [], "max_records": 7})");
  EXPECT_EQ(load_crash_insights(path()).max_records, 7u);
}

TEST_F(CrashFile, SaveThenLoadRoundTripsAndLeavesNoTemporaryFile) {
  CrashInsights insights;
  insights.max_records = 9;
  auto a = record("alpha", CrashCategory::Oom, 1700000000);
  a.signal = "9";
  a.description = "Killed by signal 9 (possible OOM)";
  auto b = record("beta", CrashCategory::Error, 1700000001);
  b.exit_code = -1;
  insights.records = {a, b};
  ASSERT_TRUE(save_crash_insights(insights, path()).ok());
  EXPECT_EQ(load_crash_insights(path()), insights);
  std::ifstream in(path());
  std::stringstream text;
  text << in.rdbuf();
  // The file is indented by two spaces, writes absent values as null and ends without a newline.
  EXPECT_NE(text.str().find("\n  \"records\": [\n"), std::string::npos);
  EXPECT_NE(text.str().find("\"exit_code\": null"), std::string::npos);
  EXPECT_NE(text.str().back(), '\n');
  // A single entry in the folder means that whatever the save used on the way is gone.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_)) ++files;
  EXPECT_EQ(files, 1u);

  // Neither parent folder exists yet; saving has to create both.
  auto nested = dir_ / "new" / "deeper" / "crash-insights.json";
  ASSERT_TRUE(save_crash_insights(insights, nested).ok());
  EXPECT_EQ(load_crash_insights(nested), insights);
}

TEST_F(CrashFile, ADamagedFileIsMovedAsideNotReplaced) {
  for (const std::string text : {"not json", R"({"records": 3})"}) {
    SCOPED_TRACE(text);
    // Emptied for each text, so that the file set aside in the previous round does not spoil the
    // count of one.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    write(text);
    EXPECT_EQ(load_crash_insights(path()), CrashInsights{});
    EXPECT_FALSE(std::filesystem::exists(path()));
    std::vector<std::filesystem::path> aside;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    // rfind from position 0 tests for a prefix; the rest of the name is left open.
    EXPECT_EQ(aside[0].filename().string().rfind("crash-insights.json.corrupt-", 0), 0u) << aside[0];
    std::ifstream in(aside[0]);
    std::stringstream kept;
    kept << in.rdbuf();
    EXPECT_EQ(kept.str(), text);
  }
  // A folder in its place is no history, and is left alone.
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(path());
  EXPECT_EQ(load_crash_insights(path()), CrashInsights{});
  EXPECT_TRUE(std::filesystem::is_directory(path()));
}

TEST_F(CrashFile, SavingMergesWhatAnotherBrokerWroteMeanwhile) {
  // Both loaded the same history at start; each adds its own crash.
  CrashInsights start;
  start.records = {record("old", CrashCategory::Error, 100)};
  ASSERT_TRUE(save_crash_insights(start, path()).ok());
  CrashInsights first = start, second = start;
  // The crash saved last has the earlier place in neither order by chance: stamps 300 and 200 are
  // the reverse of what saving "second" before "first" would suggest, so the expected list shows
  // ordering by time.
  first.records.push_back(record("first", CrashCategory::Oom, 300));
  second.records.push_back(record("second", CrashCategory::Signal, 200));
  ASSERT_TRUE(save_crash_insights(second, path()).ok());
  ASSERT_TRUE(save_crash_insights(first, path()).ok());
  auto names = [](const CrashInsights& h) {
    std::vector<std::string> out;
    for (const auto& r : h.records) out.push_back(r.agent_name);
    return out;
  };
  EXPECT_EQ(names(load_crash_insights(path())), (std::vector<std::string>{"old", "second", "first"}));
  // Saving the same again adds nothing; two equal crashes of our own stay two.
  first.records.push_back(record("first", CrashCategory::Oom, 300));
  // The file holds one "first" at 300 and memory holds two equal ones. The result is two: equal
  // records are matched up, not added to three or collapsed to one.
  ASSERT_TRUE(save_crash_insights(first, path()).ok());
  EXPECT_EQ(names(load_crash_insights(path())),
            (std::vector<std::string>{"old", "second", "first", "first"}));
  // Within the bound, the oldest go first.
  CrashInsights bounded;
  // The bound of the history being saved applies to the merged result: five records stamped 100,
  // 200, 300, 300 and 400 come down to the last two.
  bounded.max_records = 2;
  bounded.records = {record("newest", CrashCategory::Error, 400)};
  ASSERT_TRUE(save_crash_insights(bounded, path()).ok());
  EXPECT_EQ(names(load_crash_insights(path())), (std::vector<std::string>{"first", "newest"}));
}

}  // namespace
