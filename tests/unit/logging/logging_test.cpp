/*
 * Checks the pure parts of logging by value and the line targets by what they leave behind. The
 * mode, filter, stem and line functions are called with fixed inputs, fixed times included, so
 * whole strings can be compared. The daily file test is the one that uses the disk and the real
 * clock. The writer test hands an AsyncLineWriter a target that collects into a vector owned by
 * the test, and reads that vector only once the writer is gone.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "broker/logging/init_logging.hpp"
#include "broker/logging/log_filter.hpp"
#include "broker/logging/log_line.hpp"
#include "broker/logging/log_writer.hpp"
#include "fakes/process_runner.hpp"

namespace atb::logging {
namespace {

// The raw text is trimmed and compared without regard to case. Whatever is not a known word falls
// back to File, just as unset and blank do, so "stdout" and "yes" both mean File.
TEST(LogMode, FromVariable) {
  struct Case {
    std::optional<std::string> raw;
    LogMode mode;
  } cases[] = {
      {std::nullopt, LogMode::File}, {"", LogMode::File},       {"   ", LogMode::File},
      {"  OFF  ", LogMode::Off},     {"0", LogMode::Off},       {"No", LogMode::Off},
      {"none", LogMode::Off},        {"FALSE", LogMode::Off},   {"print", LogMode::Stderr},
      {" StdErr", LogMode::Stderr},  {"stdout", LogMode::File}, {"yes", LogMode::File},
  };
  for (const auto& c : cases) EXPECT_EQ(log_mode_from(c.raw), c.mode) << c.raw.value_or("<unset>");
}

// Each refused character turns into one hyphen and runs are not merged: in "C:\tools" the colon
// and the backslash give "C--tools".
TEST(LogFileStem, ReplacesEverythingButLettersNumbersUnderscore) {
  EXPECT_EQ(log_file_stem("my broker"), "my-broker");
  EXPECT_EQ(log_file_stem("dump_pty-agent.one-42"), "dump_pty-agent-one-42");
  EXPECT_EQ(log_file_stem("wrap-C:\\tools\\claude.exe-7"), "wrap-C--tools-claude-exe-7");
  // Letters are judged as code points, not bytes, so accented and CJK letters pass through
  // unchanged.
  EXPECT_EQ(log_file_stem("\xc3\xa9quipe_\xe6\x97\xa5\xe6\x9c\xac"),
            "\xc3\xa9quipe_\xe6\x97\xa5\xe6\x9c\xac");
  EXPECT_EQ(log_file_stem("\xd9\xa3x"), "\xd9\xa3x");  // Arabic-Indic digit three
  // An empty stem would leave a file without a name of its own, so "broker" stands in.
  EXPECT_EQ(log_file_stem(""), "broker");
  EXPECT_EQ(log_file_stem("a/b"), "a-b");
}

TEST(LogFilterText, TrimmedOrInfo) {
  EXPECT_EQ(filter_text_from(std::nullopt), "info");
  EXPECT_EQ(filter_text_from("   "), "info");
  EXPECT_EQ(filter_text_from(" debug "), "debug");
}

TEST(LogFilter, Directives) {
  // A bare level is the default for targets without a directive of their own. A directive for a
  // target also covers what lies below it, as agent_trellan does for agent_trellan::worker::pty.
  auto f = LogFilter::parse("warn,trellan_broker::listen_api=debug,agent_trellan=trace");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->enabled(log::Level::Warn, "other"));
  EXPECT_FALSE(f->enabled(log::Level::Info, "other"));
  EXPECT_TRUE(f->enabled(log::Level::Debug, "trellan_broker::listen_api"));
  EXPECT_FALSE(f->enabled(log::Level::Trace, "trellan_broker::listen_api"));
  // A sibling of listen_api is not covered by its directive, so the "warn" default applies and
  // Info is refused.
  EXPECT_FALSE(f->enabled(log::Level::Info, "trellan_broker::runtime"));
  EXPECT_TRUE(f->enabled(log::Level::Trace, "agent_trellan::worker::pty"));

  // A word that is no level is read as a target with every level on. No default is given here, so
  // other targets are refused even at Error.
  auto bare_target = LogFilter::parse("trellan_broker");
  ASSERT_TRUE(bare_target);
  EXPECT_TRUE(bare_target->enabled(log::Level::Trace, "trellan_broker::x"));
  EXPECT_FALSE(bare_target->enabled(log::Level::Error, "vossmere"));

  auto off = LogFilter::parse("off");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->enabled(log::Level::Error, "x"));

  // A span directive is accepted by the parser but does not raise the level of plain events: "x"
  // stays at the info default.
  auto spans = LogFilter::parse("info,x[span]=trace");
  ASSERT_TRUE(spans);
  EXPECT_FALSE(spans->enabled(log::Level::Trace, "x"));
}

TEST(LogFilter, OneBadDirectiveRefusesTheWhole) {
  EXPECT_FALSE(LogFilter::parse("debug,foo=loud"));
  EXPECT_FALSE(LogFilter::parse("a b"));
  EXPECT_FALSE(LogFilter::parse("=info"));
  // The valid "debug" part is not kept: the whole text is refused and the info filter takes its
  // place, so Debug is off.
  auto fallback = LogFilter::parse("debug,foo=loud").value_or(LogFilter::info());
  EXPECT_TRUE(fallback.enabled(log::Level::Info, "x"));
  EXPECT_FALSE(fallback.enabled(log::Level::Debug, "x"));
}

TEST(LogLine, PartsInOrder) {
  auto when = std::chrono::sys_days{std::chrono::year{2026} / 12 / 14} + std::chrono::hours{10} +
              std::chrono::minutes{20} + std::chrono::seconds{30} + std::chrono::microseconds{123456};
  // The level is padded to five columns, hence two spaces before INFO but one before DEBUG. Only
  // the value with a space in it is quoted.
  std::string plain = format_log_line(when, log::Level::Info, "trellan_broker::listen_api", "api listening",
                                      log::make_fields({log::field("port", 3889), log::field("host", "127.0.0.1 x")}), false);
  EXPECT_EQ(plain,
            "2026-12-14T10:20:30.123456Z  INFO trellan_broker::listen_api: api listening port=3889 "
            "host=\"127.0.0.1 x\"\n");
  std::string coloured = format_log_line(when, log::Level::Warn, "t", "m", {}, true);
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
  EXPECT_NE(coloured.find("WARN"), std::string::npos);
}

// Names and texts from outside reach messages and field values: every
// control (C0, DEL, C1) and every byte that is no UTF-8 comes out escaped,
// so no line can drive the terminal or the viewer it is shown on.
TEST(LogLine, ControlsOfOutsideTextAreEscapedInMessageAndFields) {
  struct Case {
    std::string raw;
    std::string message;  // as the message text
    std::string value;    // as a field value
  } cases[] = {
      {"ev\x1b]0;t\x07il", "ev\\u{1b}]0;t\\u{7}il", "\"ev\\u{1b}]0;t\\u{7}il\""},
      {"csi\u009b2J", "csi\\u{9b}2J", "\"csi\\u{9b}2J\""},
      {"del\x7f", "del\\u{7f}", "\"del\\u{7f}\""},
      {"a\nb", "a\\nb", "\"a\\nb\""},
      {std::string("raw\x9b\xff"), "raw\\x{9b}\\x{ff}", "\"raw\\x{9b}\\x{ff}\""},
      {"caf\u00e9 ok", "caf\u00e9 ok", "\"caf\u00e9 ok\""},
  };
  const auto when = std::chrono::sys_days{std::chrono::year{2026} / 12 / 14};
  const std::string prefix = "2026-12-14T00:00:00.000000Z DEBUG t: ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(format_log_line(when, log::Level::Debug, "t", "from " + c.raw, {}, false),
              prefix + "from " + c.message + "\n");
    EXPECT_EQ(format_log_line(when, log::Level::Debug, "t", "m", log::make_fields({log::field("from", c.raw)}), false),
              prefix + "m from=" + c.value + "\n");
  }
}

TEST(DailyFile, NameAndAppend) {
  // At 23:00 UTC a zone to the east is already on the 15th; the name must carry the UTC day.
  auto when = std::chrono::sys_days{std::chrono::year{2026} / 12 / 14} + std::chrono::hours{23};
  EXPECT_EQ(DailyFileTarget::file_name_for("broker.log", when), "broker.log.2026-12-14");

  auto dir = std::filesystem::path(atb_test::make_temp_dir("atb-log"));
  // The second round opens the file that the first one left, so both lines survive only if opening
  // appends instead of truncating.
  for (int i = 0; i < 2; ++i) {
    auto target = DailyFileTarget::open(dir, "same.log");
    ASSERT_TRUE(target);
    target->write_line("line\n");
  }
  auto name = DailyFileTarget::file_name_for("same.log", std::chrono::system_clock::now());
  std::ifstream in(dir / name);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "line\nline\n");
  std::filesystem::remove_all(dir);
}

// Holds a plain pointer, so the vector must outlive the writer that owns this target. There is no
// lock, because the test does not touch the vector while the writer lives.
class CollectingTarget : public LineTarget {
 public:
  explicit CollectingTarget(std::vector<std::string>* lines) : lines_(lines) {}
  void write_line(const std::string& line) override { lines_->push_back(line); }

 private:
  std::vector<std::string>* lines_;
};

TEST(AsyncWriter, WritesInOrderOnItsThread) {
  std::vector<std::string> lines;
  {
    // The inner block ends the writer before the vector is read.
    AsyncLineWriter writer(std::make_unique<CollectingTarget>(&lines));
    for (int i = 0; i < 1000; ++i) writer.push(std::to_string(i));
    writer.flush();
  }
  ASSERT_EQ(lines.size(), 1000u);
  EXPECT_EQ(lines.front(), "0");
  EXPECT_EQ(lines.back(), "999");
}

}  // namespace
}  // namespace atb::logging
