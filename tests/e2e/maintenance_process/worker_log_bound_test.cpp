// A worker's log keeps its latest output within a bound, however much the
// agent writes: an agent that floods its terminal leaves at most two files
// of the bound each, the newest output among them.
#include "e2e/broker/polling.hpp"
#include "e2e/maintenance_process/maintenance_run.hpp"

namespace atb_test {
namespace {

std::uintmax_t size_of(const fs::path& path) {
  std::error_code ec;
  auto n = fs::file_size(path, ec);
  return ec ? 0 : n;
}

TEST(WorkerLogBound, AnAgentThatFloodsItsTerminalLeavesAtMostTwoBoundedFiles) {
  constexpr std::uintmax_t kFileBound = 32u * 1024 * 1024;
  // Well past both files' worth.
  MaintenanceRun run({{"FAKE_FLOOD", std::to_string(3 * kFileBound)}});
  ASSERT_TRUE(run.ready()) << run.process().stderr_text();
  run.spawn("flood");
  const fs::path log = run.state_dir() / "team" / "worker-logs" / "flood.log";
  fs::path older = log;
  older += ".1";
  ASSERT_TRUE(holds_within([&] { return file_text(log).find("flood done") != std::string::npos; }, 90s))
      << size_of(log) << " " << size_of(older) << "\n"
      << run.process().stderr_text();
  EXPECT_LE(size_of(log), kFileBound);
  EXPECT_GT(size_of(older), kFileBound / 2) << "the older half is kept";
  EXPECT_LE(size_of(older), kFileBound);
  EXPECT_FALSE(fs::exists(older.string() + ".1"));
  // The agent still answers: its log is no reason to drop it.
  auto sent = run.send("flood", "after the flood");
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_TRUE(holds_within([&] { return run.typed().find("after the flood") != std::string::npos; }))
      << run.process().stderr_text();
}

}  // namespace
}  // namespace atb_test
