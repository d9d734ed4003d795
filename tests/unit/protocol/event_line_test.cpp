/*
 * Checks how event lines are built and written: timestamp text first, then the JSON text, then the
 * output on standard error. The JSON test passes a fixed "T" as the timestamp and can compare
 * whole lines, while the emission test compares only the parts around the real timestamp. Emission
 * is observed by pointing descriptor 2 at a temporary file while the call runs, which affects the
 * whole process.
 */
#include "broker/protocol/event_line.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace atb::protocol {
namespace {

using namespace std::chrono;

TEST(EventLine, Rfc3339Fractions) {
  // 2026-01-05T09:30:00 UTC
  const system_clock::time_point base{seconds(1767605400)};
  // The fraction is left out when zero and otherwise takes 3, 6 or 9 digits, the shortest that
  // loses nothing: 120500 microseconds need six, giving .120500.
  const std::vector<std::pair<system_clock::duration, const char*>> cases = {
      {nanoseconds(0), "2026-01-05T09:30:00+00:00"},
      {milliseconds(120), "2026-01-05T09:30:00.120+00:00"},
      {microseconds(120500), "2026-01-05T09:30:00.120500+00:00"},
      {nanoseconds(1), "2026-01-05T09:30:00.000000001+00:00"},
      {nanoseconds(999999999), "2026-01-05T09:30:00.999999999+00:00"},
      {microseconds(1), "2026-01-05T09:30:00.000001+00:00"},
  };
  for (const auto& [offset, text] : cases) {
    EXPECT_EQ(format_rfc3339_utc(base + duration_cast<system_clock::duration>(offset)), text);
  }
  EXPECT_EQ(format_rfc3339_utc(system_clock::time_point{}), "1970-01-01T00:00:00+00:00");
}

TEST(EventLine, MembersPayloadTsTypeAndCompact) {
  EXPECT_EQ(event_line_text("connection", nlohmann::json{{"status", "connected"}, {"attempt", 2}}, "T"),
            R"({"payload":{"attempt":2,"status":"connected"},"ts":"T","type":"connection"})");
  EXPECT_EQ(event_line_text("x", "s\t/é", "T"),
            "{\"payload\":\"s\\t/\xC3\xA9\",\"ts\":\"T\",\"type\":\"x\"}");
  EXPECT_EQ(event_line_text("x", nullptr, "T"), R"({"payload":null,"ts":"T","type":"x"})");
  EXPECT_EQ(event_line_text("x", 5, "T"), R"({"payload":5,"ts":"T","type":"x"})");
}

// Runs `body` with standard error sent to a file and returns what was written.
template <class F>
std::string capture_stderr(F body) {
  char path[] = "/tmp/event_line_testXXXXXX";
  int fd = mkstemp(path);
  // Flushed before the switch, so that text already buffered does not land in the file.
  fflush(stderr);
  int saved = dup(2);
  dup2(fd, 2);
  body();
  // Flushed again before descriptor 2 is restored; otherwise buffered output of the body would
  // miss the file.
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(fd);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  unlink(path);
  return text.str();
}

TEST(EventLine, SwitchedOffWritesNothingSwitchedOnOneLine) {
  EXPECT_EQ(capture_stderr([] {
              emit_event(EventEmitter{false}, "connection", {{"status", "connected"}});
            }),
            "");
  auto line = capture_stderr([] { emit_event(EventEmitter{true}, "connection", {{"status", "connected"}}); });
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  // Searching backwards from position 0 can only match at the start, which makes this a prefix
  // test.
  EXPECT_EQ(line.rfind(R"({"payload":{"status":"connected"},"ts":")", 0), 0u) << line;
  EXPECT_NE(line.find(R"(+00:00","type":"connection"})"), std::string::npos) << line;
  // The first line feed is also the last character, so exactly one line was written.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
}

}  // namespace
}  // namespace atb::protocol
