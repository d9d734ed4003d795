/*
 * Pins the texts that reading and writing JSON records must give. The parameterised cases feed
 * malformed or mistyped text to crash_insights_from_slice and compare the whole message, position
 * included. The reader tests then cover nesting depth, free-form values and how values are named
 * in messages. The writer test goes the other way, from an ordered value to pretty and compact
 * text.
 */
#include "broker/types/crash_insights.hpp"
#include "broker/types/record_io.hpp"

#include <gtest/gtest.h>

namespace atb::types {
namespace {

struct TextCase {
  const char* input;
  const char* error;  // with position
};

class TextSyntax : public ::testing::TestWithParam<TextCase> {};

// The ok() assertion has to come first, since error() is read right after it. Columns count from 1
// within the current line: in the duplicate-field case the second key fills columns 15 to 23 and
// the error points at the colon in column 24. Unknown fields are still checked for syntax, so
// `tru` inside the unused "x" fails at column 32.
TEST_P(TextSyntax, GivesExactError) {
  auto r = crash_insights_from_slice(GetParam().input);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TextSyntax,
    ::testing::Values(TextCase{"", "EOF while parsing a value at line 1 column 0"},
                      TextCase{"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
                      TextCase{"{}", "missing field `records` at line 1 column 2"},
                      TextCase{"{\"records\":[]} {}", "trailing characters at line 1 column 16"},
                      TextCase{"{\"records\":[],\"records\":[]}", "duplicate field `records` at line 1 column 24"},
                      TextCase{"{\"records\":[],}", "trailing comma at line 1 column 15"},
                      TextCase{"{\"records\" []}", "expected `:` at line 1 column 12"},
                      TextCase{"{\"records\":[], \"x\": [1,{\"a\":tru]}}", "expected ident at line 1 column 32"},
                      TextCase{"{\"records\":[],\n \"x\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 8"},
                      TextCase{"{\"x\":\"\\ud800\"}", "unexpected end of hex escape at line 1 column 13"},
                      TextCase{"{\"x\":\"\\q\"}", "invalid escape at line 1 column 8"},
                      TextCase{"{\"x\":01}", "invalid number at line 1 column 7"},
                      TextCase{"{\"x\":1e999}", "number out of range at line 1 column 10"},
                      TextCase{"{\"x\":\"\xff\"}", "invalid unicode code point at line 1 column 7"},
                      TextCase{"[[], 7, 8]", "trailing characters at line 1 column 9"},
                      TextCase{"[]", "invalid length 0, expected struct CrashInsights with 2 elements at line 1 column 2"},
                      TextCase{"{\"records\":[],\"max_records\":-1}",
                               "invalid value: integer `-1`, expected u64 at line 1 column 30"},
                      TextCase{"{\"records\":[],\"max_records\":null}",
                               "invalid type: null, expected u64 at line 1 column 32"},
                      TextCase{"{\"records\":{}}", "invalid type: map, expected a sequence at line 1 column 11"},
                      TextCase{"5", "invalid type: integer `5`, expected struct CrashInsights at line 1 column 1"}));

TEST(TextReader, NestingLimitAppliesToSkippedValues) {
  // The outer object counts as one level, so 126 arrays make 127 and pass, while 127 arrays make
  // 128 and fail.
  std::string ok = "{\"records\":[],\"x\":" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_TRUE(crash_insights_from_slice(ok).ok());
  std::string deep = "{\"records\":[],\"x\":" + std::string(127, '[') + std::string(127, ']') + "}";
  auto r = crash_insights_from_slice(deep);
  ASSERT_FALSE(r.ok());
  // Compares the message field alone, which carries no position, unlike the to_string() text in
  // the cases above.
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
  // Far deeper than any stack would allow when skipping recursively.
  std::string huge = "{\"records\":[],\"x\":" + std::string(200000, '[') + "}";
  EXPECT_EQ(crash_insights_from_slice(huge).error().message, "recursion limit exceeded");
}

TEST(TextReader, FreeValuesKeepLaterDuplicateAndDescribeFloats) {
  auto v = json_value_from_text("{\"a\":1,\"a\":2}");
  ASSERT_TRUE(v.ok());
  // Differs from a record, where a repeated key is an error.
  EXPECT_EQ((*v.value)["a"], 2);
  EXPECT_EQ(msg::describe(JsonValue(5.0)), "floating point `5.0`");
  // The value is 2^64, printed with the shortest digits that read back to the same double and with
  // `.0` to mark it as a float.
  EXPECT_EQ(msg::describe(JsonValue(18446744073709551616.0)), "floating point `18446744073709552000.0`");
  EXPECT_EQ(msg::describe(JsonValue(0.001)), "floating point `0.001`");
  EXPECT_EQ(msg::describe(JsonValue("a\"b")), "string \"a\\\"b\"");
}

TEST(Writer, EscapesAndLayout) {
  OrderedJson v = OrderedJson::object();
  // Quote, backslash and control characters below 0x20 are escaped; the slash, é and 0x7f pass
  // through raw.
  v["s"] = "\t\n\"\\\x01/é\x7f";
  v["e"] = OrderedJson::array();
  v["o"] = OrderedJson::object();
  // The top level keeps insertion order, but the converted object comes out sorted, alpha before
  // zeta. Whole floats keep their `.0`.
  v["n"] = to_ordered(JsonValue{{"zeta", 1}, {"alpha", 2.0}});
  EXPECT_EQ(to_pretty(v),
            "{\n  \"s\": \"\\t\\n\\\"\\\\\\u0001/é\x7f\",\n  \"e\": [],\n  \"o\": {},\n  \"n\": {\n    \"alpha\": 2.0,\n"
            "    \"zeta\": 1\n  }\n}");
  EXPECT_EQ(to_compact(v), "{\"s\":\"\\t\\n\\\"\\\\\\u0001/é\x7f\",\"e\":[],\"o\":{},\"n\":{\"alpha\":2.0,\"zeta\":1}}");
}

}  // namespace
}  // namespace atb::types
