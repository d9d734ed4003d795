/*
 * Checks how the output of swarm teams is reduced to results, progress lines and a final report.
 * Text from agents passes through marker and noise filters, and what remains feeds one-line
 * summaries cut to a fixed width. The report side takes a finished run's outcome and derives
 * status, summary, winner and token estimates from it. The TeamLines maps are the state carried
 * between calls: one holds each team's latest line and the other what was last shown. Times are
 * passed in, so the tests do not depend on the clock.
 */
#include "broker/swarm/results.hpp"

#include <gtest/gtest.h>

#include "broker/swarm/report.hpp"

namespace atb::swarm {
namespace {

using nlohmann::json;

TEST(SwarmResults, Markers) {
  // The result is the trimmed text after the first marker, up to ">>>" if that follows. A second
  // "RESULT:" is therefore part of the result, text without a marker comes back whole, and
  // terminal colour codes are removed before the search.
  const std::pair<const char*, const char*> marker_cases[] = {
      {"<<<RESULT: done >>> more text", "done"},
      {"x <<<RESULT: partial", "partial"},
      {"RESULT: a RESULT: b ", "a RESULT: b"},
      {"  no marker here \n", "no marker here"},
      {"<<<RESULT:>>>", ""},
      {"\x1b[1mRESULT:\x1b[0m bold", "bold"},
  };
  for (const auto& [text, want] : marker_cases) EXPECT_EQ(extract_result_marker(text), want) << text;

  // Stricter than the extraction above: without a marker there is no result. Text containing
  // certain instruction phrases is refused even with a marker, while a marker with nothing after
  // it gives an empty result rather than none.
  EXPECT_EQ(result_from_agent_text("RESULT: ok"), "ok");
  EXPECT_EQ(result_from_agent_text("ends with RESULT:"), "");
  EXPECT_EQ(result_from_agent_text("RESULT: x\nExample trellan output"), std::nullopt);
  EXPECT_EQ(result_from_agent_text("RESULT: x, send exactly one trellan message"), std::nullopt);
  EXPECT_EQ(result_from_agent_text("no marker"), std::nullopt);
}

// A message counts only if its sender is still pending and its body is a string that leaves some
// text after marker extraction. Members that are missing or of the wrong type, and even a payload
// that is not an object, give nullopt instead of throwing.
TEST(SwarmResults, InboundMessages) {
  std::set<std::string> pending = {"a"};
  EXPECT_EQ(inbound_message_text({{"from", "a"}, {"body", " hi "}}, pending),
            std::make_pair(std::string("a"), std::string("hi")));
  EXPECT_EQ(inbound_message_text({{"from", "b"}, {"body", "hi"}}, pending), std::nullopt);
  EXPECT_EQ(inbound_message_text({{"from", "a"}, {"body", 5}}, pending), std::nullopt);
  EXPECT_EQ(inbound_message_text({{"from", "a"}, {"body", "<<<RESULT: >>>"}}, pending), std::nullopt);
  EXPECT_EQ(inbound_message_text({{"body", "x"}}, pending), std::nullopt);
  EXPECT_EQ(inbound_message_text(json::array(), pending), std::nullopt);
}

TEST(SwarmResults, LastMeaningfulLine) {
  TeamLines lines;
  // The last line is skipped as a hint, so the search settles on the one before it and stores it
  // trimmed. The spinner and "Thinking" lines are noise too.
  record_last_meaningful_line(lines, "t", "\u280b loading\nThinking hard\n  real line  \n? for shortcuts\n");
  EXPECT_EQ(lines["t"], "real line");
  record_last_meaningful_line(lines, "t", "ok");
  // A chunk made up of noise must not erase the line remembered earlier.
  record_last_meaningful_line(lines, "t", "12% context left\nFind and fix a bug in @file");
  EXPECT_EQ(lines["t"], "real line");
  record_last_meaningful_line(lines, "u", "ok");
  // Looked up with count because indexing the map would itself create the entry.
  EXPECT_EQ(lines.count("u"), 0u);
}

TEST(SwarmResults, OutputTail) {
  std::string sixty;
  for (int i = 1; i <= 60; ++i) sixty += "line " + std::to_string(i) + "\n";
  std::string last50;
  for (int i = 11; i <= 60; ++i) last50 += (i > 11 ? "\n" : "") + ("line " + std::to_string(i));
  EXPECT_EQ(team_output_tail(sixty), last50);
  EXPECT_EQ(team_output_tail("  \n \n"), "(agent exited with no output)");
  EXPECT_EQ(team_output_tail("? for shortcuts\nThinking...\n"), "(agent exited with no output)");
  // This filter is milder than the one for progress lines: "ok" stays, and indentation and
  // trailing spaces survive. The lone spinner character is dropped, and so is "Thinking about it"
  // below, but not the bare "Think".
  EXPECT_EQ(team_output_tail("ok\nThink\n\u280b\n  kept as is  \nFind and fix a bug"),
            "ok\nThink\n  kept as is  \nFind and fix a bug");
  EXPECT_EQ(team_output_tail("\u280b spinning\nThinking about it\nx"), "x");
}

TEST(SwarmResults, CompletionLine) {
  std::string hundred(100, 'x');
  // The preview holds at most 80 bytes including the dots, so 100 characters become 77 and "...".
  // The 80 below are exactly at the limit and stay whole.
  EXPECT_EQ(record_team_completion("swarm-team-1-7-9", "stream", hundred, 2),
            "[swarm] swarm-team-1 completed via stream (2 remaining) \u21b3 " + std::string(77, 'x') + "...");
  std::string eighty(80, 'y');
  EXPECT_EQ(record_team_completion("swarm-team-1-7-9", "idle", eighty, 0),
            "[swarm] swarm-team-1 completed via idle (0 remaining) \u21b3 " + eighty);
  // Lines are trimmed, blank ones are dropped and the rest are joined by one space, which keeps
  // the report on a single line.
  EXPECT_EQ(record_team_completion("n-1-2", "trellan", " a \n\n b\n", 0),
            "[swarm] n completed via trellan (0 remaining) \u21b3 a b");
  // 76 ASCII bytes then a two-byte character across the cut.
  std::string wide = std::string(76, 'z') + "\u00e9\u00e9\u00e9";
  // Length is counted in bytes: 76 plus three times 2 is 82, although there are only 79
  // characters. A cut at byte 77 would split the first accented letter, so it moves back to 76.
  EXPECT_EQ(record_team_completion("n", "x", wide, 0),
            "[swarm] n completed via x (0 remaining) \u21b3 " + std::string(76, 'z') + "...");
}

TEST(SwarmResults, StatusLine) {
  TeamLines last, reported;
  std::set<std::string> pending = {"swarm-team-1-7-9", "swarm-team-2-7-9"};
  std::string long_line(61, 'l');
  last["swarm-team-2-7-9"] = long_line;
  // Here the limit is 60, so 61 characters become 57 and "...". A team that has no line yet is
  // shown as starting.
  EXPECT_EQ(team_status_line(last, reported, 15, pending),
            "[swarm] 15s elapsed \u2014 swarm-team-1: (starting...), swarm-team-2: " + std::string(57, 'l') +
                "...");
  // The full line is remembered, not the shortened one, so that the next call can compare it with
  // the latest line. An unchanged line then reads "(working...)".
  EXPECT_EQ(reported["swarm-team-2-7-9"], long_line);
  EXPECT_EQ(team_status_line(last, reported, 30, pending),
            "[swarm] 30s elapsed \u2014 swarm-team-1: (starting...), swarm-team-2: (working...)");
  EXPECT_EQ(team_status_line(last, reported, 45, {}), std::nullopt);
}

TEST(SwarmReport, StatusSummaryWinnerAndTokens) {
  using namespace std::chrono;
  // The extra 999 microseconds show that the time is cut to milliseconds, giving .123 and not
  // .124.
  auto t0 = system_clock::time_point(sys_days{2025y / January / 31} + 8h + 9min + 10s + 123ms + 999us);
  SwarmRunOutcome two{"fan-out", {{"a", "one"}, {"b", "two"}}, {}, 2, 300};
  auto r = make_swarm_report(two, "1-2", t0, t0);
  EXPECT_EQ(r.status, "completed");
  EXPECT_EQ(r.summary, "Collected 2 result(s) from 2 team(s) using fan-out pattern.");
  EXPECT_EQ(r.started_at, "2025-01-31T08:09:10.123Z");
  EXPECT_FALSE(r.continuation || r.winner || r.rationale);
  std::string text = protocol::swarm_report_text(r);
  EXPECT_NE(text.find("\"errors\": [],"), std::string::npos);
  // Absent optional members are left out of the text, whereas an empty error list is still
  // written.
  EXPECT_EQ(text.find("winner"), std::string::npos);
  EXPECT_NE(
      text.find(
          "{\n      \"unitId\": \"a\",\n      \"agent\": \"a\",\n      \"status\": \"completed\",\n      "
          "\"output\": \"one\",\n      \"tokens\": {\n        \"input\": 0,\n        \"output\": 1\n"),
      std::string::npos)
      << text;

  SwarmRunOutcome partial{"fan-out", {{"b", "123456789"}}, {"a", "c"}, 3, 42};
  r = make_swarm_report(partial, "1-2", t0, t0);
  EXPECT_EQ(r.status, "partial");
  EXPECT_EQ(r.summary, "Collected 1 result(s); 2 team(s) timed out.");
  ASSERT_TRUE(r.continuation);
  EXPECT_EQ(r.continuation->hint,
            "Re-run with a larger --timeout (current 42s) to collect all team outputs.");
  // Solutions list the completed teams first and then those that timed out, so "b" comes before
  // "a".
  ASSERT_EQ(r.solutions.size(), 3u);
  EXPECT_EQ(r.solutions[0].team, "b");
  EXPECT_EQ(r.solutions[1].team, "a");
  EXPECT_EQ(r.solutions[2].status, "timed_out");
  EXPECT_EQ(r.solutions[2].output, "");
  // The nine characters of the single result count as 9 / 4 = 2 tokens; the timed-out teams add
  // nothing.
  EXPECT_EQ(r.governance.budgets.used, 2u);
  EXPECT_EQ(r.errors[0].message, "Team 'a' exceeded swarm timeout");

  SwarmRunOutcome none{"competitive", {}, {"a"}, 1, 300};
  r = make_swarm_report(none, "1-2", t0, t0);
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.summary, "No team produced a result before timeout (300s).");
  EXPECT_FALSE(r.winner);
  EXPECT_EQ(r.governance.budgets.used, 0u);
  EXPECT_EQ(r.governance.budgets.limit, 120000u);

  SwarmRunOutcome race{
      "competitive",
      {{"a", std::string(10, 'a')}, {"b", " " + std::string(25, 'b') + " "}, {"c", std::string(25, 'c')}},
      {},
      3,
      300};
  r = make_swarm_report(race, "1-2", t0, t0);
  // With its spaces "b" is 27 long and would win, but lengths are taken after trimming, so "b" and
  // "c" tie at 25. The later team wins a tie.
  EXPECT_EQ(r.winner, "c");
  EXPECT_EQ(r.rationale, "Selected 'c' as winner using longest completed output heuristic (25 chars).");
}

// Teams that ended without a result of their own are failures, named apart
// from time-outs; with no result at all the report fails.
TEST(SwarmReport, FailedTeamsAreNeitherCompletedNorTimedOut) {
  using namespace std::chrono;
  const auto t0 = system_clock::time_point(sys_days{2025y / January / 31});
  const TeamFailure missing{"agent_failed", "agent exited before any output (code 127)"};
  const TeamFailure gone{"broker_failed", "broker exited (exit status: 3): boom"};
  struct Case {
    SwarmRunOutcome outcome;
    std::string status, summary;
    bool continuation;
  };
  // The suggestion to run again appears only where some team finished and another timed out. More
  // time would not help a team that failed, and the second case has no result at all.
  const Case cases[] = {
      {{"fan-out", {}, {}, 2, 300, {{"a", missing}, {"b", missing}}},
       "failed",
       "No team produced a result; 2 team(s) failed.",
       false},
      {{"fan-out", {}, {"b"}, 2, 300, {{"a", gone}}},
       "failed",
       "No team produced a result; 1 team(s) failed; 1 team(s) timed out.",
       false},
      {{"fan-out", {{"b", "fine"}}, {}, 2, 300, {{"a", missing}}},
       "partial",
       "Collected 1 result(s); 1 team(s) failed.",
       false},
      {{"fan-out", {{"b", "fine"}}, {"c"}, 3, 300, {{"a", gone}}},
       "partial",
       "Collected 1 result(s); 1 team(s) failed; 1 team(s) timed out.",
       true},
  };
  for (const auto& c : cases) {
    auto r = make_swarm_report(c.outcome, "1-2", t0, t0);
    EXPECT_EQ(r.status, c.status) << c.summary;
    EXPECT_EQ(r.summary, c.summary);
    EXPECT_EQ(r.continuation.has_value(), c.continuation) << c.summary;
    ASSERT_EQ(r.errors.size(), c.outcome.failed.size() + c.outcome.timed_out.size());
    const auto& [name, failure] = c.outcome.failed[0];
    // Failed teams come before timed-out ones in the error list, so the first entry is a failure
    // in every case, with its own code and message carried over.
    EXPECT_EQ(r.errors[0], (protocol::SwarmUnitError{name, failure.code, failure.message, false}));
    std::size_t failed_solutions = 0;
    for (const auto& s : r.solutions) failed_solutions += s.status == "failed" && s.output.empty();
    EXPECT_EQ(failed_solutions, c.outcome.failed.size());
  }
}

TEST(SwarmReport, TokenEstimateCountsCharacters) {
  // Characters are divided by four and rounded down, but text that is not empty counts as at least
  // 1: 7 gives 1 and 8 gives 2. Four accented letters are 8 bytes and still give 1, so bytes are
  // not what is counted.
  const std::pair<std::string, std::uint64_t> cases[] = {{"", 0},          {"abc", 1},
                                                         {"1234567", 1},   {"12345678", 2},
                                                         {"123456789", 2}, {"\u00e9\u00e9\u00e9\u00e9", 1}};
  for (const auto& [text, tokens] : cases) EXPECT_EQ(protocol::estimate_tokens(text), tokens) << text;
}

}  // namespace
}  // namespace atb::swarm
