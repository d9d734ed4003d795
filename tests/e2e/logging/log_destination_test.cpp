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

// The data folder: LOCALAPPDATA first, then XDG_DATA_HOME when it is an
// absolute path, else ~/.local/share; a relative XDG_DATA_HOME is ignored.
TEST(LogDestination, DataFolderOrder) {
  struct Case {
    const char* name;
    bool local_app_data;
    std::optional<std::string> xdg;  // "<abs>" stands for an absolute folder
    const char* expected;            // "local", "xdg", "home"
  };
  const Case cases[] = {
      {"LOCALAPPDATA first", true, "<abs>", "local"},
      {"absolute XDG_DATA_HOME", false, "<abs>", "xdg"},
      {"relative XDG_DATA_HOME", false, "rel-data", "home"},
      {"dot-relative XDG_DATA_HOME", false, "./rel-data", "home"},
      {"neither", false, std::nullopt, "home"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = atb_test::make_temp_dir("atb-datadir");
    const std::map<std::string, fs::path> folders = {
        {"local", root / "local"}, {"xdg", root / "xdg"}, {"home", root / "home" / ".local" / "share"}};
    fs::create_directories(root / "home");
    fs::create_directories(root / "cwd");
    atb_test::RunOptions options;
    options.args = {"init", "--name", "where"};
    options.cwd = (root / "cwd").string();
    options.env["HOME"] = (root / "home").string();
    options.env["LOCALAPPDATA"] =
        c.local_app_data ? std::optional<std::string>(folders.at("local").string()) : std::nullopt;
    options.env["XDG_DATA_HOME"] =
        c.xdg == "<abs>" ? std::optional<std::string>(folders.at("xdg").string()) : c.xdg;
    options.env["AGENT_TRELLAN_BROKER_LOG"] = std::nullopt;
    options.env["AGENT_TRELLAN_TELEMETRY_DISABLED"] = "1";
    auto result = atb_test::run_program(ATB_BINARY, options);
    const fs::path file = fs::path("orlimbe") / "trellan" / "Logs" / today_file("where.log");
    for (const auto& [which, folder] : folders)
      EXPECT_EQ(fs::exists(folder / file), which == c.expected) << which << ": " << result.err;
    EXPECT_FALSE(fs::exists(root / "cwd" / "rel-data"));
    fs::remove_all(root);
  }
}

// A relative HOME would put the log under whatever folder the program runs
// in: no file is written, and standard error says why.
TEST(LogDestination, ARelativeHomeWritesNoLogAndSaysSo) {
  const fs::path root = atb_test::make_temp_dir("atb-relhome");
  fs::create_directories(root / "cwd");
  atb_test::RunOptions options;
  options.args = {"init", "--name", "where"};
  options.cwd = (root / "cwd").string();
  options.env["HOME"] = "rel-home";
  options.env["LOCALAPPDATA"] = std::nullopt;
  options.env["XDG_DATA_HOME"] = std::nullopt;
  options.env["AGENT_TRELLAN_BROKER_LOG"] = std::nullopt;
  options.env["AGENT_TRELLAN_TELEMETRY_DISABLED"] = "1";
  auto result = atb_test::run_program(ATB_BINARY, options);
  EXPECT_FALSE(fs::exists(root / "cwd" / "rel-home")) << result.err;
  EXPECT_NE(result.err.find("warning: no log file is written: HOME must be an absolute path, not \"rel-home\""),
            std::string::npos)
      << result.err;
  fs::remove_all(root);
}

}  // namespace

namespace {

// A pty worker whose agent prints and ends at once; its standard input stays
// open until the worker has ended, so the agent's end is what ends it.
atb_test::RunResult run_logging_worker(const fs::path& app_data,
                                       std::map<std::string, std::optional<std::string>> env) {
  atb_test::RunOptions options;
  options.args = {"pty", "--agent-name", "logged", "/bin/echo", "--", "hi"};
  options.keep_stdin_open = true;
  env["LOCALAPPDATA"] = app_data.string();
  env["AGENT_TRELLAN_TELEMETRY_DISABLED"] = "1";
  options.env = std::move(env);
  return atb_test::run_program(ATB_BINARY, options);
}

// The worker notices the agent's end either by its terminal closing or by its
// watchdog seeing the child gone; which one comes first is up to the
// scheduler, and each logs one info line. The first of them, or "".
std::string agent_end_line(const std::string& text) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("PTY channel closed; captured output available") != std::string::npos ||
        line.find("watchdog: child process exited") != std::string::npos)
      return line;
  }
  return "";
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
  ASSERT_FALSE(result.timed_out);
  const std::string line = agent_end_line(result.err);
  ASSERT_FALSE(line.empty()) << result.err;
  // "<UTC time stamp>Z  INFO <target>: <message> <fields>"
  EXPECT_EQ(line.substr(4, 1), "-") << line;
  const std::string level_and_target = "Z  INFO agent_trellan::worker::pty: ";
  EXPECT_EQ(line.substr(26, level_and_target.size()), level_and_target) << line;
  EXPECT_EQ(result.err.find('\x1b'), std::string::npos);
  EXPECT_EQ(result.err.substr(4, 1), "-");  // every line starts with the time stamp
  EXPECT_EQ(result.err.find("Z "), 26u);

  auto quiet = run_logging_worker(app_data, {{"AGENT_TRELLAN_BROKER_LOG", "stderr"}, {"RUST_LOG", "warn"}});
  ASSERT_FALSE(quiet.timed_out);
  EXPECT_EQ(quiet.err.find(" INFO "), std::string::npos) << quiet.err;
  EXPECT_EQ(agent_end_line(quiet.err), "") << quiet.err;
  fs::remove_all(app_data);
}

TEST(LogLines, FileHoldsColourUnlessNoColorIsSet) {
  for (bool no_color : {false, true}) {
    SCOPED_TRACE(no_color ? "NO_COLOR" : "colour");
    auto app_data = fs::path(atb_test::make_temp_dir("atb-logcolour"));
    std::map<std::string, std::optional<std::string>> env;
    env["AGENT_TRELLAN_BROKER_LOG"] = std::nullopt;
    env["NO_COLOR"] = no_color ? std::optional<std::string>("1") : std::nullopt;
    auto result = run_logging_worker(app_data, env);
    ASSERT_FALSE(result.timed_out);
    std::string text = read_text(app_data / "orlimbe" / "trellan" / "Logs" / today_file("logged.log"));
    EXPECT_NE(agent_end_line(text), "") << text;
    EXPECT_EQ(text.find('\x1b') != std::string::npos, !no_color) << text;
    fs::remove_all(app_data);
  }
}

}  // namespace
