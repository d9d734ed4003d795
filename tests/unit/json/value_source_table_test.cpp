// Reading records from already-parsed values: one table of inputs and outcomes.

#include <gtest/gtest.h>

#include "unit/json/outcome.hpp"
#include "unit/json/test_records.hpp"

namespace atb::json::testing {
namespace {

// Each row names its dialect, because the same input can have a different outcome in the other
// one.
struct Row {
  std::string (*decode)(std::string_view, ValueDialect);
  // The dialects differ in two places here. With an element too many, payload says "fewer elements
  // in array" and buffered says "4 elements in sequence". For {"wait":{}}, payload refuses the
  // empty map as a unit and buffered accepts it.
  ValueDialect dialect;
  std::string input;
  std::string expected;
};

constexpr auto P = ValueDialect::payload;
constexpr auto B = ValueDialect::buffered;

// A parsed value has lost its text positions, so these errors carry none. Its array length is
// known up front, so a surplus element is reported as length 5, where the text reader stops at the
// trailing characters. Wrong kinds for an enumeration also read differently: null gives "expected
// string or map" here and "expected value" from text. Defaults count as in the text form, so
// [true] for Policy again stops at label with length 2.
const Row kRows[] = {
    {value_outcome<Delivery>, P, R"({"injection_mode":"wait","delivery_id":"d1","extra":{"deep":[[]]}})",
     R"({"delivery_id":"d1","workspace_id":null,"priority":null,"injection_mode":"wait"})"},
    {value_outcome<Delivery>, P, "{}", "missing field `delivery_id`"},
    {value_outcome<Delivery>, P, R"({"delivery_id":"d"})", "missing field `injection_mode`"},
    {value_outcome<Delivery>, P, "5", "invalid type: integer `5`, expected struct Delivery"},
    {value_outcome<Delivery>, P, "null", "invalid type: null, expected struct Delivery"},
    {value_outcome<Delivery>, P, R"({"delivery_id":7})", "invalid type: integer `7`, expected a string"},
    {value_outcome<Delivery>, P, R"({"delivery_id":"d","priority":256,"injection_mode":"wait"})",
     "invalid value: integer `256`, expected u8"},
    {value_outcome<Delivery>, P, R"({"delivery_id":"d","priority":-1,"injection_mode":"wait"})",
     "invalid value: integer `-1`, expected u8"},
    {value_outcome<Delivery>, P, R"({"delivery_id":"d","priority":1.0,"injection_mode":"wait"})",
     "invalid type: floating point `1.0`, expected u8"},
    // keys are visited in byte order: the first wrong one in that order is reported
    {value_outcome<Delivery>, P, R"({"workspace_id":1,"delivery_id":2})",
     "invalid type: integer `2`, expected a string"},
    // array form
    {value_outcome<Delivery>, P, R"(["d",null,null,"steer"])",
     R"({"delivery_id":"d","workspace_id":null,"priority":null,"injection_mode":"steer"})"},
    {value_outcome<Delivery>, P, R"(["d"])", "invalid length 1, expected struct Delivery with 4 elements"},
    {value_outcome<Delivery>, P, R"(["d",null,null,"steer",1])",
     "invalid length 5, expected fewer elements in array"},
    {value_outcome<Delivery>, B, R"(["d",null,null,"steer",1])",
     "invalid length 5, expected 4 elements in sequence"},
    {value_outcome<Policy>, P, "[true]", "invalid length 2, expected struct Policy with 4 elements"},
    // aliases: a duplicate can only come from a key and its alias
    {value_outcome<Attachment>, P, R"({"file_id":"f","contentType":"t","size":3})",
     R"({"file_id":"f","content_type":"t","size_bytes":3})"},
    {value_outcome<Attachment>, P, R"({"file_id":"f","content_type":"t","size":3,"size_bytes":4})",
     "duplicate field `size_bytes`"},
    // enumerations
    {value_outcome<Delivery>, P, R"({"delivery_id":"d","injection_mode":"WAIT"})",
     "unknown variant `WAIT`, expected `wait` or `steer`"},
    {value_outcome<Delivery>, P, R"({"delivery_id":"d","injection_mode":{"steer":null}})",
     R"({"delivery_id":"d","workspace_id":null,"priority":null,"injection_mode":"steer"})"},
    {value_outcome<Delivery>, P, R"({"delivery_id":"d","injection_mode":{"wait":1}})",
     "invalid type: integer `1`, expected unit"},
    {value_outcome<Delivery>, P, R"({"delivery_id":"d","injection_mode":{"wait":{}}})",
     "invalid type: map, expected unit"},
    {value_outcome<Delivery>, B, R"({"delivery_id":"d","injection_mode":{"wait":{}}})",
     R"({"delivery_id":"d","workspace_id":null,"priority":null,"injection_mode":"wait"})"},
    {value_outcome<Delivery>, P, R"({"delivery_id":"d","injection_mode":{}})",
     "invalid value: map, expected map with a single key"},
    {value_outcome<Delivery>, P, R"({"delivery_id":"d","injection_mode":{"wait":null,"steer":null}})",
     "invalid value: map, expected map with a single key"},
    {value_outcome<Delivery>, P, R"({"delivery_id":"d","injection_mode":5})",
     "invalid type: integer `5`, expected string or map"},
    {value_outcome<Delivery>, P, R"({"delivery_id":"d","injection_mode":null})",
     "invalid type: null, expected string or map"},
    {value_outcome<Insights>, P, R"({"records":[],"max_records":0,"status":"pending"})",
     R"({"records":[],"max_records":0,"env":{},"metadata":null,"status":""})"},
    // nested and free values
    {value_outcome<Insights>, P, R"({"records":[{"file_id":"f","content_type":"t"}],"max_records":1})",
     "missing field `size_bytes`"},
    {value_outcome<Insights>, P, R"({"records":{},"max_records":1})",
     "invalid type: map, expected a sequence"},
    {value_outcome<Insights>, P, R"({"records":[],"max_records":1,"env":[]})",
     "invalid type: sequence, expected a map"},
    {value_outcome<Insights>, P, R"({"records":[],"max_records":1,"metadata":{"b":[1.5,-3],"a":"x"}})",
     R"({"records":[],"max_records":1,"env":{},"metadata":{"a":"x","b":[1.5,-3]}})"},
};

TEST(ValueSourceTable, EveryRowDecodesAsListed) {
  for (const Row& row : kRows) {
    // The dialect goes along with the input, so rows that differ only in dialect run the same
    // decoder.
    EXPECT_EQ(row.decode(row.input, row.dialect), row.expected) << "input: " << row.input;
  }
}

// A value built in C++ can store a number in another class than a parsed one, and the reader has
// to treat both alike.
TEST(ValueSourceTable, NonNegativeIntegersBuiltAsSignedCountAsUnsigned) {
  // The literal 3 is an int, so the library stores it as a signed integer, while its parser stores
  // non-negative integers as unsigned. A reader that took only the unsigned class for a u8 field
  // would fail here.
  nlohmann::json v = {{"delivery_id", "d"}, {"priority", 3}, {"injection_mode", "steer"}};
  auto r = record_from_json_value<Delivery>(v);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // Compares the optional itself, so an absent priority would fail too.
  EXPECT_EQ(r->priority, 3);
}

// Covers the route from text through a buffered value: the dialect's looser rules must apply, and
// an error found in the value, which has no position of its own, must still get one from the text
// reader.
TEST(ValueSourceTable, ReadViaValueReadsBufferedContentAndPlacesTextErrors) {
  TextReader reader(R"({"wait":{}} )");
  // Starts at the other mode, so that wait can only come from the read.
  Mode m = Mode::steer;
  // The empty map as a unit is accepted only in the buffered dialect, so success shows that the
  // argument reaches the value reader.
  ASSERT_TRUE(read_via_value(reader, m, ValueDialect::buffered));
  EXPECT_EQ(m, Mode::wait);
  // Two leading spaces move the word to columns 3 to 8, which makes its start and its end easy to
  // tell apart.
  TextReader bad(R"(  "WAIT")");
  EXPECT_FALSE(read_via_value(bad, m, ValueDialect::buffered));
  // Column 8 is the closing quote: the error is placed where the reader stands after taking the
  // whole value, not where the value began.
  EXPECT_EQ(bad.error().to_string(), "unknown variant `WAIT`, expected `wait` or `steer` at line 1 column 8");
}

}  // namespace
}  // namespace atb::json::testing
