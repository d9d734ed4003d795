/*
 * Checks the text side of a swarm run: which pattern and timeout an option string selects, which
 * names and prompts the workers get, and how a request is written as one line of JSON. The
 * functions are called directly with literal input, without starting a broker or sharing state
 * between tests. Parsers return either a value or an error, and the error wording is compared
 * closely because it is what the user reads. Names and prompts both build on the pattern's name,
 * so "pipeline" leads to stages where "mesh" leads to teams.
 */
#include "broker/swarm/patterns.hpp"

#include <gtest/gtest.h>

#include "broker/swarm/child_broker.hpp"

namespace atb::swarm {
namespace {

// Names are padded to a column of 16: "fan-out" has 7 characters and 9 spaces, "circuit-breaker"
// has 15 and 1. A longer pattern name would need a wider column.
TEST(SwarmPatterns, CatalogueAndListing) {
  ASSERT_EQ(swarm_patterns().size(), 24u);
  EXPECT_EQ(swarm_patterns().front().name, "fan-out");
  EXPECT_EQ(swarm_patterns().back().name, "review-loop");
  std::string text = pattern_list_text();
  EXPECT_EQ(
      text.rfind("Available swarm patterns:\n- fan-out         Parallel execution across multiple workers\n",
                 0),
      0u);
  EXPECT_NE(text.find("\n- circuit-breaker Fallback orchestration under failure conditions\n"),
            std::string::npos);
}

// Input is trimmed and lowercased but not otherwise matched loosely: " FanOut" becomes "fanout",
// which lacks the hyphen. The error quotes the input as typed, with its leading space.
TEST(SwarmPatterns, PatternOption) {
  EXPECT_EQ(parse_swarm_pattern("  Fan-Out ").value(), "fan-out");
  EXPECT_EQ(parse_swarm_pattern("PIPELINE").value(), "pipeline");
  auto bad = parse_swarm_pattern(" FanOut");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind(
                "unsupported pattern ' FanOut'. Use --list to view valid patterns: fan-out, "
                "pipeline, competitive, hub-spoke,",
                0),
            0u);
  EXPECT_TRUE(bad.error().message().ends_with("blackboard, swarm, review-loop"));
}

TEST(SwarmPatterns, TimeoutOption) {
  const std::string invalid_tail = "'. Use seconds (e.g. 300) or suffixed units like 30s/5m/1h";
  // A bare number may fill all 64 bits, but a number with a unit must stay within the signed
  // 64-bit range once converted. 2562047788015215h is 9223372036854774000 seconds and fits; one
  // hour more passes 9223372036854775807. 5000000000000000h is refused by the same rule, although
  // 18000000000000000000 would fit unsigned.
  const std::pair<std::string, std::variant<std::uint64_t, std::string>> cases[] = {
      {"90", 90u},
      {"+90", 90u},
      {"90S", 90u},
      {" 2m ", 120u},
      {"1h", 3600u},
      {"18446744073709551615", UINT64_MAX},
      {"0", "--timeout must be greater than zero"},
      {"0m", "--timeout must be greater than zero"},
      {"", "--timeout cannot be empty"},
      {"   ", "--timeout cannot be empty"},
      {"1.5h", "invalid --timeout value '1.5h" + invalid_tail},
      {"-5", "invalid --timeout value '-5" + invalid_tail},
      {"ms", "invalid --timeout value 'ms" + invalid_tail},
      {"s", "invalid --timeout value 's" + invalid_tail},
      {"10d", "unsupported --timeout unit 'd'. Use s, m, or h (example: 30m)"},
      {"10D", "unsupported --timeout unit 'd'. Use s, m, or h (example: 30m)"},
      {"5\xc3\xa9", "unsupported --timeout unit '\xc3\xa9'. Use s, m, or h (example: 30m)"},
      {"5000000000000000h", "--timeout value is too large"},
      {"2562047788015215h", 9223372036854774000u},
      {"2562047788015216h", "--timeout value is too large"},
      // Too long for 64 bits as a whole, so its last digit is read as the unit.
      {"99999999999999999999", "unsupported --timeout unit '9'. Use s, m, or h (example: 30m)"},
  };
  for (const auto& [input, want] : cases) {
    auto got = parse_swarm_timeout(input);
    // The alternative held by the variant decides whether the input must parse or must fail with
    // exactly that message.
    if (auto* secs = std::get_if<std::uint64_t>(&want)) {
      ASSERT_TRUE(got.ok()) << input << ": " << got.error().message();
      EXPECT_EQ(*got, *secs) << input;
    } else {
      ASSERT_FALSE(got.ok()) << input;
      EXPECT_EQ(got.error().message(), std::get<std::string>(want)) << input;
    }
  }
  // The number parser's own error is kept as a cause beneath the message shown to the user.
  EXPECT_FALSE(parse_swarm_timeout("1.5h").error().causes().empty());
}

TEST(SwarmPatterns, WorkerAndShortNames) {
  EXPECT_EQ(swarm_worker_names("pipeline", 2, "7-9"),
            (std::vector<std::string>{"swarm-stage-1-7-9", "swarm-stage-2-7-9"}));
  EXPECT_EQ(swarm_worker_names("mesh", 1, "7-9"), std::vector<std::string>{"swarm-team-1-7-9"});
  // Up to two trailing dash-separated parts are dropped, which removes a suffix such as "7-9".
  // "swarm-team" has only one part to lose, and a name without a dash stays whole.
  const std::pair<const char*, const char*> shorts[] = {
      {"swarm-stage-1-7-9", "swarm-stage-1"}, {"swarm-team", "swarm"}, {"team", "team"}, {"a-b-c", "a"}};
  for (const auto& [name, s] : shorts) EXPECT_EQ(short_worker_name(name), s);
}

// The index passed in counts from 0 and the prompt counts from 1, so index 0 of 2 reads "1/2". The
// task is inserted as given, with its spaces.
TEST(SwarmPatterns, Prompts) {
  const std::string closing =
      "\n\nWhen you are done, use the `mcp__agent-trellan__remove_agent` MCP tool to release yourself, or "
      "simply "
      "exit. The orchestrator will collect your output automatically.";
  EXPECT_EQ(team_prompt("mesh", " t ", 0, 2, std::nullopt),
            "You are team 1/2 in a mesh swarm pattern.\n\nPrimary task:\n t " + closing);
  EXPECT_EQ(team_prompt("competitive", "t", 1, 3, std::nullopt),
            "You are team 2/3 in a competitive swarm. Produce the strongest independent solution.\n\nPrimary "
            "task:\nt" +
                closing);
  EXPECT_EQ(team_prompt("pipeline", "t", 1, 3, std::string("prev")),
            "You are pipeline stage 2/3. Build on previous stage output when present.\n\nPrimary "
            "task:\nt\n\nPrevious "
            "stage result:\nprev" +
                closing);
  // An empty previous result still prints its heading, whereas nullopt leaves the section out. The
  // three line breaks are the one after the heading and the two that open the closing text.
  EXPECT_NE(team_prompt("pipeline", "t", 1, 3, std::string()).find("Previous stage result:\n\n\nWhen"),
            std::string::npos);
  EXPECT_EQ(team_prompt("pipeline", "t", 0, 3, std::nullopt).find("Previous stage"), std::string::npos);
}

// A final line break ends the last line and does not start an empty one, while a blank line in the
// middle is kept. A carriage return before the break is removed.
TEST(SwarmPatterns, Lines) {
  EXPECT_EQ(split_lines("a\r\nb\n\nc"), (std::vector<std::string_view>{"a", "b", "", "c"}));
  EXPECT_EQ(split_lines("a\n"), std::vector<std::string_view>{"a"});
  EXPECT_TRUE(split_lines("").empty());
}

TEST(SwarmRequestLine, MembersInByteOrder) {
  EXPECT_EQ(request_line("shutdown", "swarm_req_5", nlohmann::json::object()).value(),
            "{\"payload\":{},\"request_id\":\"swarm_req_5\",\"type\":\"shutdown\",\"v\":2}\n");
  // The payload is given with reason first and written with name first. The single line break at
  // the end marks where the request stops.
  EXPECT_EQ(request_line("release_agent", "swarm_req_1", {{"reason", "r"}, {"name", "n"}}).value(),
            "{\"payload\":{\"name\":\"n\",\"reason\":\"r\"},\"request_id\":\"swarm_req_1\",\"type\":"
            "\"release_agent\","
            "\"v\":2}\n");
  // The byte 0xff is not valid UTF-8 and cannot be written as JSON, so the caller gets an error
  // instead of a line.
  EXPECT_FALSE(request_line("hello", "x", {{"bad", std::string("\xff")}}).ok());
}

}  // namespace
}  // namespace atb::swarm
