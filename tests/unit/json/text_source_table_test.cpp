// Reading records from JSON text: one table of inputs and their outcomes.

#include <gtest/gtest.h>

#include "unit/json/outcome.hpp"
#include "unit/json/test_records.hpp"

namespace atb::json::testing {
namespace {

// One row is one decode. A plain function pointer lets a single table mix record types, because
// every instantiation of the outcome helper has the same signature whatever type it reads.
struct Row {
  std::string (*decode)(std::string_view);
  std::string input;
  // Holds either the decoded value written again as compact JSON or the full error text with its
  // position. A successful row therefore also pins filled-in defaults, nulls for absent optionals,
  // member order and the main name of an aliased key.
  std::string expected;
};

// Used by the rows about bare syntax. Free JSON has no required fields or expected types, so only
// the grammar, the string rules and the number rules can make such a row fail.
std::string any_value(std::string_view in) {
  // Numbers are still sorted into classes: 18446744073709551615 stays an integer, one more no
  // longer fits 64 bits and becomes 1.8446744073709552e19, -0 becomes the float -0.0 to keep its
  // sign, and 1e400 is refused as out of range.
  return text_outcome<nlohmann::json>(in);
}

// Where an error is placed shows when it is found. A repeated field is reported at the end of its
// second key, before its value is read; a missing field is reported at the closing brace, once
// nothing more can supply it. In array form a defaulted field may be left out at the end, but a
// required one may not: [true] for Policy takes enabled from the text and max_restarts from its
// default, then stops at label, hence "invalid length 2" from one element. Repeated keys in maps
// and free JSON are no error; the last one wins.
const Row kRows[] = {
    // object form, presence and defaults
    {text_outcome<Delivery>, R"({"delivery_id":"d1","injection_mode":"wait"})",
     R"({"delivery_id":"d1","workspace_id":null,"priority":null,"injection_mode":"wait"})"},
    {text_outcome<Delivery>,
     R"({"delivery_id":"d1","workspace_id":null,"priority":0,"injection_mode":"steer"})",
     R"({"delivery_id":"d1","workspace_id":null,"priority":0,"injection_mode":"steer"})"},
    {text_outcome<Delivery>, R"({"delivery_id":"d1","delivery_id":"d2","injection_mode":"wait"})",
     "duplicate field `delivery_id` at line 1 column 33"},
    {text_outcome<Delivery>, "{}", "missing field `delivery_id` at line 1 column 2"},
    {text_outcome<Delivery>, R"({"delivery_id":"d1"})", "missing field `injection_mode` at line 1 column 20"},
    {text_outcome<Delivery>, R"({"Delivery_id":"d1","injection_mode":"wait"})",
     "missing field `delivery_id` at line 1 column 44"},
    {text_outcome<Delivery>, R"({"delivery_id":null,"injection_mode":"wait"})",
     "invalid type: null, expected a string at line 1 column 19"},
    {text_outcome<Delivery>, "5", "invalid type: integer `5`, expected struct Delivery at line 1 column 1"},
    {text_outcome<Delivery>, R"("x\ty")",
     "invalid type: string \"x\\ty\", expected struct Delivery at line 1 column 6"},
    // unknown members are skipped, however deep; a malformed one still fails
    {text_outcome<Delivery>,
     R"({"x":[[[{"a":[1,2e5,{"b":null}]}]]],"delivery_id":"d1","x":1,"injection_mode":"steer"})",
     R"({"delivery_id":"d1","workspace_id":null,"priority":null,"injection_mode":"steer"})"},
    {text_outcome<Delivery>, R"({"x":[1,}],"delivery_id":"d1"})", "expected value at line 1 column 9"},
    {text_outcome<Delivery>, R"({"x":{"a" 1},"delivery_id":"d1"})", "expected `:` at line 1 column 11"},
    // array form
    {text_outcome<Delivery>, R"(["d1",null,7,"wait"])",
     R"({"delivery_id":"d1","workspace_id":null,"priority":7,"injection_mode":"wait"})"},
    {text_outcome<Delivery>, R"(["d1"])",
     "invalid length 1, expected struct Delivery with 4 elements at line 1 column 6"},
    {text_outcome<Delivery>, R"(["d1",null,null,"wait","x"])", "trailing characters at line 1 column 24"},
    {text_outcome<Delivery>, R"(["d1",null,null,"wait",])", "trailing comma at line 1 column 24"},
    {text_outcome<Policy>, "[true]",
     "invalid length 2, expected struct Policy with 4 elements at line 1 column 6"},
    {text_outcome<Policy>, R"([true,3,"l"])",
     R"({"enabled":true,"max_restarts":3,"label":"l","cooldown_ms":2000})"},
    {text_outcome<Policy>, R"({"label":"l"})",
     R"({"enabled":true,"max_restarts":5,"label":"l","cooldown_ms":2000})"},
    {text_outcome<Policy>, R"({"label":"l","enabled":null})",
     "invalid type: null, expected a boolean at line 1 column 27"},
    // integers
    {text_outcome<Delivery>, R"({"priority":256})",
     "invalid value: integer `256`, expected u8 at line 1 column 15"},
    {text_outcome<Delivery>, R"({"priority":-1})",
     "invalid value: integer `-1`, expected u8 at line 1 column 14"},
    {text_outcome<Delivery>, R"({"priority":5.0})",
     "invalid type: floating point `5.0`, expected u8 at line 1 column 15"},
    {text_outcome<Delivery>, R"({"priority":"5"})",
     "invalid type: string \"5\", expected u8 at line 1 column 15"},
    {text_outcome<Delivery>, R"({"priority":[]})", "invalid type: sequence, expected u8 at line 1 column 12"},
    {text_outcome<Attachment>, R"({"size_bytes":9223372036854775808})",
     "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 33"},
    {text_outcome<Attachment>, R"({"size_bytes":18446744073709551616})",
     "invalid type: floating point `1.8446744073709552e19`, expected i64 at line 1 column 34"},
    {text_outcome<Attachment>, R"({"size_bytes":-0})",
     "invalid type: floating point `-0.0`, expected i64 at line 1 column 16"},
    {text_outcome<Signed>, R"({"i32":-2147483649,"u16":1})",
     "invalid value: integer `-2147483649`, expected i32 at line 1 column 18"},
    {text_outcome<Signed>,
     R"({"i32":-2147483648,"u16":65535,"list":[-9223372036854775808,9223372036854775807]})",
     R"({"i32":-2147483648,"u16":65535,"list":[-9223372036854775808,9223372036854775807]})"},
    // aliases
    {text_outcome<Attachment>, R"({"file_id":"f","contentType":"t","size":3})",
     R"({"file_id":"f","content_type":"t","size_bytes":3})"},
    {text_outcome<Attachment>, R"({"file_id":"f","content_type":"t","size":3,"size_bytes":4})",
     "duplicate field `size_bytes` at line 1 column 55"},
    {text_outcome<Attachment>, "[]",
     "invalid length 0, expected struct Attachment with 3 elements at line 1 column 2"},
    {text_outcome<Attachment>, R"({"file_id":"\u0066","con\u0074ent_type":"t","size":1})",
     R"({"file_id":"f","content_type":"t","size_bytes":1})"},
    // enumerations
    {text_outcome<Delivery>, R"({"delivery_id":"d","injection_mode":"WAIT"})",
     "unknown variant `WAIT`, expected `wait` or `steer` at line 1 column 42"},
    {text_outcome<Delivery>, R"({"delivery_id":"d","injection_mode":{"steer":null}})",
     R"({"delivery_id":"d","workspace_id":null,"priority":null,"injection_mode":"steer"})"},
    {text_outcome<Delivery>, R"({"delivery_id":"d","injection_mode":{"wait":1}})",
     "invalid type: integer `1`, expected unit at line 1 column 45"},
    {text_outcome<Delivery>, R"({"delivery_id":"d","injection_mode":{"wait":null,"steer":null}})",
     "expected value at line 1 column 48"},
    {text_outcome<Delivery>, R"({"delivery_id":"d","injection_mode":{}})",
     "expected value at line 1 column 38"},
    {text_outcome<Delivery>, R"({"delivery_id":"d","injection_mode":{5:null}})",
     "invalid type: integer `5`, expected variant identifier at line 1 column 38"},
    {text_outcome<Delivery>, R"({"delivery_id":"d","injection_mode":5})",
     "expected value at line 1 column 37"},
    {text_outcome<Delivery>, R"({"delivery_id":"d","injection_mode":null})",
     "expected value at line 1 column 37"},
    {text_outcome<Insights>, R"({"records":[],"max_records":1,"status":"COMPLETED"})",
     R"({"records":[],"max_records":1,"env":{},"metadata":null,"status":"")"
     R"(})"},
    {text_outcome<Insights>, R"({"records":[],"max_records":1,"status":{"failed":null}})",
     R"({"records":[],"max_records":1,"env":{},"metadata":null,"status":"failed"})"},
    // nested records, lists, maps, free JSON
    {text_outcome<Insights>, "{}", "missing field `records` at line 1 column 2"},
    {text_outcome<Insights>, R"({"records":null})",
     "invalid type: null, expected a sequence at line 1 column 15"},
    {text_outcome<Insights>, R"({"records":[{"file_id":"f","content_type":"t"}]})",
     "missing field `size_bytes` at line 1 column 46"},
    {text_outcome<Insights>, R"({"records":[5]})",
     "invalid type: integer `5`, expected struct Attachment at line 1 column 13"},
    {text_outcome<Insights>,
     R"({"records":[],"max_records":2,"env":{"b":"1","a":"2","b":"3"},"metadata":{"z":[1,-2,1.5],"a":{}}})",
     R"({"records":[],"max_records":2,"env":{"a":"2","b":"3"},"metadata":{"a":{},"z":[1,-2,1.5]}})"},
    {text_outcome<Insights>, R"({"records":[],"max_records":2,"env":{"a":1}})",
     "invalid type: integer `1`, expected a string at line 1 column 42"},
    // whole-text rules
    {text_outcome<Delivery>, "", "EOF while parsing a value at line 1 column 0"},
    {text_outcome<Delivery>, "  \n ", "EOF while parsing a value at line 2 column 1"},
    {text_outcome<Delivery>, "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
    {text_outcome<Policy>, R"({"label":"a"} {"label":"b"})", "trailing characters at line 1 column 15"},
    {text_outcome<Policy>, "{\"label\":\"a\"}\n  x", "trailing characters at line 2 column 3"},
    {text_outcome<Policy>, " \r\n\t{\"label\":\"a\"}\r\n ",
     R"({"enabled":true,"max_restarts":5,"label":"a","cooldown_ms":2000})"},
    // syntax errors
    {any_value, "[1,2", "EOF while parsing a list at line 1 column 4"},
    {any_value, R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
    {any_value, R"("abc)", "EOF while parsing a string at line 1 column 4"},
    {any_value, R"({"a" 1})", "expected `:` at line 1 column 6"},
    {any_value, "[1 2]", "expected `,` or `]` at line 1 column 4"},
    {any_value, R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
    {any_value, "tru", "EOF while parsing a value at line 1 column 3"},
    {any_value, "trux", "expected ident at line 1 column 4"},
    {any_value, "nul", "EOF while parsing a value at line 1 column 3"},
    {any_value, "01", "invalid number at line 1 column 2"},
    {any_value, "-", "EOF while parsing a value at line 1 column 1"},
    {any_value, "-a", "invalid number at line 1 column 2"},
    {any_value, "1.", "EOF while parsing a value at line 1 column 2"},
    {any_value, "1.e5", "invalid number at line 1 column 3"},
    {any_value, "1e", "EOF while parsing a value at line 1 column 2"},
    {any_value, "1e+x", "invalid number at line 1 column 4"},
    {any_value, "1e400", "number out of range at line 1 column 5"},
    {any_value, R"("\x")", "invalid escape at line 1 column 3"},
    {any_value, R"("\u12")", "EOF while parsing a string at line 1 column 6"},
    {any_value, R"("\u12x4")", "invalid escape at line 1 column 7"},
    {any_value, R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
    {any_value, R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
    {any_value, R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
    {any_value, "\"a\x01\"",
     "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
    {any_value, "\"\xFF\"", "invalid unicode code point at line 1 column 3"},
    {any_value, "{1:2}", "key must be a string at line 1 column 2"},
    {any_value, "[1,]", "trailing comma at line 1 column 4"},
    {any_value, R"({"a":1,})", "trailing comma at line 1 column 8"},
    {any_value, "/* */1", "expected value at line 1 column 1"},
    // values: number classes, escapes, duplicate keys
    {any_value, "[18446744073709551615,-9223372036854775808,-0,1.5,1E2,18446744073709551616]",
     "[18446744073709551615,-9223372036854775808,-0.0,1.5,100.0,1.8446744073709552e19]"},
    {any_value, R"("\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")",
     "\"\\\"\\\\/\\b\\f\\n\\r\\t\xC3\xA9\xF0\x9F\x98\x80\""},
    {any_value, R"({"b":1,"a":2,"b":3})", R"({"a":2,"b":3})"},
};

// Integer rows separate two failures. A whole number outside the field's range is an invalid
// value, such as 9223372036854775808 for an i64, which is one past the maximum. A number that has
// already become a float is an invalid type, such as 18446744073709551616 or -0, even though the
// field would have room for zero.
TEST(TextSourceTable, EveryRowDecodesAsListed) {
  // The rows are independent, since each decode starts from its own input; new ones can go
  // anywhere in the table.
  for (const Row& row : kRows) {
    // EXPECT rather than ASSERT keeps the loop going, so one run reports every row that differs.
    // The input is printed because the failure would otherwise name only this line and not the
    // row.
    EXPECT_EQ(row.decode(row.input), row.expected) << "input: " << row.input;
  }
}

// Wraps inner in depth pairs of brackets, all on one line: nested(2, "1") gives [[1]]. The k-th
// opening bracket is therefore at column k, which the position check below relies on.
std::string nested(int depth, std::string_view inner = "") {
  // The string constructor takes an unsigned count, so depth must not be negative: the cast would
  // turn it into a huge length and the constructor would throw.
  return std::string(static_cast<std::size_t>(depth), '[') + std::string(inner) +
         std::string(static_cast<std::size_t>(depth), ']');
}

// Pins both sides of the limit, 127 open levels accepted and 128 refused, for a bare value and for
// a value held inside a record.
TEST(TextSourceTable, NestingStopsAtTheHundredTwentyEighthLevel) {
  // The last accepted depth. Without this check, a limit that is too low would pass the test
  // unnoticed.
  EXPECT_TRUE(json_value_from_slice(nested(127)).ok());
  // The error comes at the opening bracket that goes one level too deep, not at the end of the
  // text, so the column equals the level.
  EXPECT_EQ(json_value_from_slice(nested(128)).error().to_string(),
            "recursion limit exceeded at line 1 column 128");
  // The record itself counts as a level.
  std::string in = R"({"records":[],"max_records":1,"metadata":)" + nested(126) + "}";
  // One level for the record plus 126 for metadata makes 127, the most allowed. A free JSON field
  // thus shares the count of the record around it and does not start a fresh one.
  EXPECT_TRUE(record_from_json_bytes<Insights>(in).ok());
  in = R"({"records":[],"max_records":1,"metadata":)" + nested(127) + "}";
  // One more bracket makes 1 + 127 = 128. Only the message is compared, so the length of the text
  // in front of metadata does not matter here.
  EXPECT_EQ(record_from_json_bytes<Insights>(in).error().message, "recursion limit exceeded");
}

// The level limit guards values that are built, not those passed over. A skipper that called
// itself for each level would need a million stack frames here, and one that shared the limit
// would refuse the input, so both would show as failures.
TEST(TextSourceTable, SkippedValuesNestAnyDepthWithoutRecursion) {
  // The core mixes objects and arrays and adds three levels of its own. The skipper has to
  // remember which kind of bracket each open level needs, so a bare depth counter would not be
  // enough to check the syntax.
  const std::string deep = nested(1'000'000, R"({"k":[{}]})");
  // Policy has no field x, so the deep value is skipped. The required label comes after it, which
  // makes success depend on reading going on at exactly the right byte.
  std::string in = R"({"x":)" + deep + R"(,"label":"l"})";
  // Only success is checked: label has no default, so a lost or misread tail would give an error.
  EXPECT_TRUE(record_from_json_bytes<Policy>(in).ok());
  in = R"({"x":)" + deep.substr(0, deep.size() - 1) + R"(,"label":"l"})";
  // Dropping the last bracket leaves the outermost array open. The comma and "label" then read as
  // one more element of that array, and the colon after it is what fails, so the error asks for a
  // comma or a closing bracket.
  EXPECT_EQ(record_from_json_bytes<Policy>(in).error().message, "expected `,` or `]`");
}

}  // namespace
}  // namespace atb::json::testing
