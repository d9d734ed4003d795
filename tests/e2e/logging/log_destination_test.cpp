// Where a real process puts its log: the daily file under the local
// application data folder, standard error, or nowhere.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "broker/logging/log_writer.hpp"
#include "fakes/process_runner.hpp"

namespace {

namespace fs = std::filesystem;

struct LogRun {
  fs::path app_data;
  atb_test::RunResult result;
};

LogRun run_init(std::optional<std::string> log_mode, const std::string& name) {
  LogRun run;
  run.app_data = atb_test::make_temp_dir("atb-logdest");
  atb_test::RunOptions options;
  options.args = {"init", "--name", name};
  options.env["LOCALAPPDATA"] = run.app_data.string();
  options.env["AGENT_TRELLAN_BROKER_LOG"] = log_mode;
  options.env["AGENT_TRELLAN_TELEMETRY_DISABLED"] = "1";
  run.result = atb_test::run_program(ATB_BINARY, options);
  return run;
}

fs::path log_folder(const LogRun& run) { return run.app_data / "orlimbe" / "trellan" / "Logs"; }

std::string today_file(const std::string& prefix) {
  return atb::logging::DailyFileTarget::file_name_for(prefix, std::chrono::system_clock::now());
}

TEST(LogDestination, FileModeCreatesTheDailyFileNamedByTheStem) {
  auto run = run_init(std::nullopt, "  my broker  ");
  EXPECT_TRUE(fs::exists(log_folder(run) / today_file("my-broker.log"))) << run.result.err;
  fs::remove_all(run.app_data);
}

TEST(LogDestination, OffAndStderrModesWriteNoFile) {
  for (const char* mode : {" OFF ", "stderr", "print"}) {
    auto run = run_init(std::string(mode), "quiet");
    EXPECT_FALSE(fs::exists(log_folder(run) / today_file("quiet.log"))) << mode;
    fs::remove_all(run.app_data);
  }
}

TEST(LogDestination, UnknownModeMeansFile) {
  auto run = run_init(std::string("stdout"), "loud");
  EXPECT_TRUE(fs::exists(log_folder(run) / today_file("loud.log")));
  fs::remove_all(run.app_data);
}

}  // namespace
