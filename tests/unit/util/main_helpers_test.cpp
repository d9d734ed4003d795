/*
 * Exercises small helpers that normalise optional text, compare names, choose default channels,
 * read JSON fields, format message history and create identifiers. The recurring question is
 * whether a missing value stays missing, becomes a default or is kept as an empty string. The
 * channel test works through the process environment, which it clears before and after use.
 */
#include "broker/util/main_helpers.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

namespace atb {
namespace {

using nlohmann::json;

TEST(MainHelpers, OptionalTextNormalising) {
  EXPECT_EQ(worker_name_or_default(std::string("")), "");
  EXPECT_EQ(worker_name_or_default(std::nullopt), "pty-worker");
  // A string that is not blank comes back with its spaces intact.
  EXPECT_EQ(nonblank_string(std::string("  a  ")), "  a  ");
  EXPECT_EQ(nonblank_string(std::string(" \t\xe2\x80\x83")), std::nullopt);  // em space counts as blank
  // Trimming down to nothing gives an empty string; a missing value stays missing.
  EXPECT_EQ(trim_owned(std::string("   ")), "");
  EXPECT_EQ(trim_owned(std::nullopt), std::nullopt);
  EXPECT_EQ(option_str_nonblank(std::nullopt), std::nullopt);
  // There are three outcomes: no value, blank and not blank.
  EXPECT_EQ(option_str_nonblank(std::string(" ")), false);
  EXPECT_EQ(option_str_nonblank(std::string("x")), true);
  EXPECT_EQ(nonempty_string(std::string("")), std::nullopt);
  // Tests for emptiness alone, so a single space survives here but not in nonblank_string.
  EXPECT_EQ(nonempty_string(std::string(" ")), " ");
  EXPECT_EQ(channels_or_default(std::string("")), "");
  EXPECT_EQ(channels_or_default(std::nullopt), "general");
}

TEST(MainHelpers, NameSets) {
  EXPECT_TRUE(string_set_contains(std::string("Alice"), {"ALICE"}));
  EXPECT_FALSE(string_set_contains(std::nullopt, {"ALICE"}));
  EXPECT_FALSE(string_set_contains(std::string("Alice"), {}));
  EXPECT_FALSE(names_equal_ignore_case("\xc3\xa9", "\xc3\x89"));  // only ASCII letters fold
}

TEST(MainHelpers, DefaultChannels) {
  unsetenv("TRELLAN_DEFAULT_CHANNELS");
  using V = std::vector<std::string>;
  EXPECT_EQ(default_channels_with(std::string("general")), (V{"general", "engineering"}));
  // The comparison is case-sensitive, so General counts as a further channel and is appended after
  // the defaults.
  EXPECT_EQ(default_channels_with(std::string("General")), (V{"general", "engineering", "General"}));
  EXPECT_EQ(default_channels_with(std::nullopt), std::nullopt);
  setenv("TRELLAN_DEFAULT_CHANNELS", " ops , ,dev,", 1);
  // Items are trimmed and empty ones dropped. If none remain, as with " , " below, the built-in
  // pair is used.
  EXPECT_EQ(default_channels_from_env(), (V{"ops", "dev"}));
  setenv("TRELLAN_DEFAULT_CHANNELS", " , ", 1);
  EXPECT_EQ(default_channels_from_env(), (V{"general", "engineering"}));
  unsetenv("TRELLAN_DEFAULT_CHANNELS");
}

TEST(MainHelpers, JsonIntegers) {
  // 18446744073709551615 does not fit a signed 64-bit result and gives no value. Floats and
  // numeric strings are not converted, even when they hold a whole number.
  json neg = -5, big = 18446744073709551615ull, real = 3.0, text = "3", max = 9223372036854775807ll;
  EXPECT_EQ(json_as_integer(&neg), -5);
  EXPECT_EQ(json_as_integer(&big), std::nullopt);
  EXPECT_EQ(json_as_integer(&real), std::nullopt);
  EXPECT_EQ(json_as_integer(&text), std::nullopt);
  EXPECT_EQ(json_as_integer(&max), 9223372036854775807ll);
  EXPECT_EQ(json_as_integer(nullptr), std::nullopt);
}

TEST(MainHelpers, AgentNameFromPayload) {
  EXPECT_EQ(agent_name_or_from_json(std::string("x"), json::object()), "x");
  EXPECT_EQ(agent_name_or_from_json(std::nullopt, json{{"agent", {{"name", "w1"}}}}), "w1");
  // A name that is not a string counts as absent, and so does a payload that is not an object.
  EXPECT_EQ(agent_name_or_from_json(std::nullopt, json{{"agent", {{"name", 7}}}}), std::nullopt);
  EXPECT_EQ(agent_name_or_from_json(std::nullopt, json::array()), std::nullopt);
}

TEST(MainHelpers, MessageHistoryLines) {
  std::vector<json> messages = {
      json{{"text", "hi"}},
      json{{"from", "bob"}, {"text", ""}},
      json{{"from", "amy"}, {"body", "b"}},
      json{{"from", "cat"}, {"text", 5}, {"body", "ignored"}},
      json{{"from", "dan"}, {"text", "t"}},
  };
  // Plain lines show ? for a missing sender, skip empty text and do not look at body.
  EXPECT_EQ(join_strings_opt(messages, MessageLineForm::Plain), "  ?: hi\n  dan: t");
  // Listed lines skip messages without a sender, keep empty text and use body when text is absent.
  // The numeric text of cat is skipped in both forms and does not fall back to body.
  EXPECT_EQ(join_strings_opt(messages, MessageLineForm::Listed), "  - bob: \n  - amy: b\n  - dan: t");
  // A list with no usable message gives an empty string, a missing list gives no value.
  EXPECT_EQ(join_strings_opt(std::vector<json>{json{{"from", "x"}}}, MessageLineForm::Plain), "");
  EXPECT_EQ(join_strings_opt(std::nullopt, MessageLineForm::Plain), std::nullopt);
}

TEST(MainHelpers, GeneratedIdentifiers) {
  // 32 hex digits without hyphens: the version digit 4 is the 13th and the variant digit 8, 9, a
  // or b the 17th.
  std::regex uuid4("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  std::string id = value_or_random_id(std::nullopt);
  ASSERT_EQ(id.substr(0, 3), "br_");
  EXPECT_TRUE(std::regex_match(id.substr(3), uuid4)) << id;
  EXPECT_NE(id, value_or_random_id(std::nullopt));
  EXPECT_EQ(value_or_random_id(std::string("k")), "k");

  // Without a first argument there is no endpoint, even when the URL variable is set.
  EXPECT_EQ(agent_result_endpoint(std::nullopt, {{"AGENT_TRELLAN_RESULT_URL", "http://x"}}), std::nullopt);
  auto endpoint = agent_result_endpoint(json{{"type", "object"}}, {});
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->url, "http://127.0.0.1:3889/api/agent-result");
  EXPECT_TRUE(std::regex_match(endpoint->token.substr(4), uuid4));
  EXPECT_EQ(endpoint->token.substr(0, 4), "arr_");
  auto named = agent_result_endpoint(
      json::object(),
      {{"A", "1"}, {"AGENT_TRELLAN_RESULT_URL", "http://r"}, {"AGENT_TRELLAN_RESULT_URL", "http://s"}});
  // When a variable appears twice, the first entry wins.
  EXPECT_EQ(named->url, "http://r");
}

}  // namespace
}  // namespace atb
