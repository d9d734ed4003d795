// Where a real process puts its log: the daily file under the local
// application data folder, standard error, or nowhere.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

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

fs::path log_folder(const LogRun& run) {
  return run.app_data / "orlimbe" / "trellan" / "Logs";
}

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

namespace {

// A pty worker whose agent prints and ends at once logs that its terminal
// closed; standard input stays open meanwhile so the agent's end comes first.
atb_test::RunResult run_logging_worker(const fs::path& app_data,
                                       std::map<std::string, std::optional<std::string>> env) {
  atb_test::RunOptions options;
  options.args = {"-c", "sleep 3 | exec \"$0\" pty --agent-name logged /bin/echo -- hi", ATB_BINARY};
  env["LOCALAPPDATA"] = app_data.string();
  env["AGENT_TRELLAN_TELEMETRY_DISABLED"] = "1";
  options.env = std::move(env);
  return atb_test::run_program("/bin/sh", options);
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(LogLines, StderrModeWritesFormattedLinesAndHonoursTheFilter) {
  auto app_data = fs::path(atb_test::make_temp_dir("atb-loglines"));
  auto result = run_logging_worker(app_data, {{"AGENT_TRELLAN_BROKER_LOG", "stderr"}, {"NO_COLOR", "1"}});
  EXPECT_NE(
      result.err.find(" INFO agent_trellan::worker::pty: PTY channel closed; captured output available"),
      std::string::npos)
      << result.err;
  EXPECT_EQ(result.err.find('\x1b'), std::string::npos);
  EXPECT_EQ(result.err.substr(4, 1), "-");  // starts with the UTC time stamp
  EXPECT_EQ(result.err.find("Z "), 26u);

  auto quiet = run_logging_worker(app_data, {{"AGENT_TRELLAN_BROKER_LOG", "stderr"}, {"RUST_LOG", "warn"}});
  EXPECT_EQ(quiet.err.find("PTY channel closed"), std::string::npos) << quiet.err;
  fs::remove_all(app_data);
}

TEST(LogLines, FileHoldsColourUnlessNoColorIsSet) {
  for (bool no_color : {false, true}) {
    auto app_data = fs::path(atb_test::make_temp_dir("atb-logcolour"));
    std::map<std::string, std::optional<std::string>> env;
    env["AGENT_TRELLAN_BROKER_LOG"] = std::nullopt;
    env["NO_COLOR"] = no_color ? std::optional<std::string>("1") : std::nullopt;
    run_logging_worker(app_data, env);
    std::string text = read_text(app_data / "orlimbe" / "trellan" / "Logs" / today_file("logged.log"));
    EXPECT_NE(text.find("PTY channel closed"), std::string::npos);
    EXPECT_EQ(text.find('\x1b') != std::string::npos, !no_color) << text;
    fs::remove_all(app_data);
  }
}

}  // namespace
