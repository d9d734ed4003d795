// Null read as a default, records without fields, and untagged string-or-object values.

#include <gtest/gtest.h>

#include <variant>

#include "unit/json/outcome.hpp"

namespace atb::json::testing {

// name has to be there and be a string; task falls back to "none" both when it is absent and when
// it is null.
struct Spawn {
  std::string name;
  std::string task = "none";
  bool operator==(const Spawn&) const = default;
};
constexpr auto json_record(const Spawn*) {
  return record<Spawn>("Spawn", field("name", &Spawn::name),
                       field("task", &Spawn::task).defaulted().null_as_default());
}

// With no fields, each member of an object is unknown and skipped, and an array may hold no
// element.
struct Nothing {};
constexpr auto json_record(const Nothing*) {
  return record<Nothing>("Nothing");
}

// Both members are optional, so even {} is a complete object form; describe() prints "-" for each
// one that is not set.
struct Named {
  std::optional<std::string> name;
  std::optional<std::string> id;
};
constexpr auto json_record(const Named*) {
  return record<Named>("Named", field("name", &Named::name), field("id", &Named::id));
}

using NameOrObject = std::variant<std::string, Named>;

}  // namespace atb::json::testing

namespace atb::json {
// Stands in atb::json because a template can be specialised only in a namespace that encloses it,
// and before the tests because it has to be declared ahead of the first use that would instantiate
// it.
template <>
struct Codec<testing::NameOrObject> {
  template <class Src>
  static bool read(Src& s, testing::NameOrObject& out) {
    // The last argument is the name that the "did not match any variant" message ends with.
    return read_string_or_object(s, out, "NameOrObject");
  }
};
}  // namespace atb::json

namespace atb::json::testing {
namespace {

TEST(NullAsDefault, NullAndAbsenceBothGiveTheInitialValue) {
  // An array gives the fields by position, so ["n"] leaves task out and ["n",null] sets it to
  // null. An empty string is a value of its own and does not bring the default back.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"name":"n"})", R"({"name":"n","task":"none"})"},
      {R"({"name":"n","task":null})", R"({"name":"n","task":"none"})"},
      {R"({"name":"n","task":""})", R"({"name":"n","task":""})"},
      {R"(["n",null])", R"({"name":"n","task":"none"})"},
      {R"(["n"])", R"({"name":"n","task":"none"})"},
      {R"({"name":"n","task":5})", "invalid type: integer `5`, expected a string"},
      {R"({"name":null,"task":"t"})", "invalid type: null, expected a string"},
  };
  for (const auto& [in, expected] : cases) {
    SCOPED_TRACE(in);
    const std::string text = text_outcome<Spawn>(in);
    // Only the text form ends in " at line L column C"; cutting there lets one expected string
    // serve both sources. On success nothing is found, and substr with npos keeps the whole
    // record.
    EXPECT_EQ(text.substr(0, text.find(" at line")), expected);
    EXPECT_EQ(value_outcome<Spawn>(in, ValueDialect::buffered), expected);
  }
  // The null already counts as the field being given, so the second task is a duplicate. Column 30
  // is the closing quote of that second key.
  EXPECT_EQ(text_outcome<Spawn>(R"({"name":"n","task":null,"task":"t"})"),
            "duplicate field `task` at line 1 column 30");
}

TEST(EmptyRecord, SkipsEveryMemberAndTakesNoElement) {
  EXPECT_EQ(value_outcome<Nothing>(R"({"a":{"b":[1]},"type":"x"})", ValueDialect::buffered), "{}");
  EXPECT_EQ(value_outcome<Nothing>("[]", ValueDialect::buffered), "{}");
  // The two dialects word the same surplus differently: buffered names the expected count, payload
  // asks for "fewer elements in array".
  EXPECT_EQ(value_outcome<Nothing>("[1]", ValueDialect::buffered),
            "invalid length 1, expected 0 elements in sequence");
  EXPECT_EQ(value_outcome<Nothing>("[1,2]", ValueDialect::payload),
            "invalid length 2, expected fewer elements in array");
  EXPECT_EQ(text_outcome<Nothing>(R"({"a":1})"), "{}");
  // From text, reading stops at the first surplus element, here the 1 in column 2, and no length
  // is reported.
  EXPECT_EQ(text_outcome<Nothing>("[1]"), "trailing characters at line 1 column 2");
  EXPECT_EQ(text_outcome<Nothing>("null"), "invalid type: null, expected struct Nothing at line 1 column 4");
}

std::string describe(const NameOrObject& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return "plain " + *s;
  const auto& o = std::get<Named>(v);
  return "object " + o.name.value_or("-") + " " + o.id.value_or("-");
}

// Decodes straight from the bytes, so errors carry a position and a repeated key is still seen.
// describe() never returns an empty text, so an empty out means that no separator is due yet.
std::string from_text(std::string_view in) {
  auto r = record_from_json_bytes<std::vector<NameOrObject>>(in);
  if (!r) return r.error().to_string();
  std::string out;
  for (const auto& v : *r) out += (out.empty() ? "" : "; ") + describe(v);
  return out;
}

// Parses first and decodes afterwards: malformed input fails in the first step with a position,
// while a mismatch in the second step has none.
std::string from_value(std::string_view in) {
  auto v = json_value_from_slice(in);
  if (!v) return v.error().to_string();
  auto r = record_from_json_value<std::vector<NameOrObject>>(std::move(*v), ValueDialect::buffered);
  if (!r) return r.error().to_string();
  std::string out;
  for (const auto& e : *r) out += (out.empty() ? "" : "; ") + describe(e);
  return out;
}

// A number, a null or an array fits neither form, and nor does an object with a member of the
// wrong type. In each case the one untagged message replaces the inner reason.
TEST(StringOrObject, TriesTheStringThenTheObject) {
  const std::string no_match = "data did not match any variant of untagged enum NameOrObject";
  struct Case {
    const char* in;
    std::string text;   // from text, with the position
    std::string value;  // from a parsed value
  };
  // In the first row the empty string stays a string, {} is read as an object with nothing set,
  // the unknown x is skipped, and a null id reads as not set.
  const Case cases[] = {
      {R"(["a", "", {"name":"n"}, {}, {"id":null,"x":[{}],"name":"m"}])",
       "plain a; plain ; object n -; object - -; object m -",
       "plain a; plain ; object n -; object - -; object m -"},
      {R"([ {"n\u0061me":"esc"} ])", "object esc -", "object esc -"},
      // a key given twice fails the object form, also after a null; a parsed value keeps only the last.
      // From text the error stands at the last byte of the value.
      {R"([{"id":"a","id":"b"}])", no_match + " at line 1 column 20", "object - b"},
      {R"([{"name":null,"name":"x"}])", no_match + " at line 1 column 25", "object x -"},
      {R"(["a", 5])", no_match + " at line 1 column 7", no_match},
      {R"([null])", no_match + " at line 1 column 5", no_match},
      {R"([["a"]])", no_match + " at line 1 column 6", no_match},
      {R"([{"name":5}])", no_match + " at line 1 column 11", no_match},
      {R"([{"name":{}}])", no_match + " at line 1 column 12", no_match},
      // malformed text fails with the reader's own message, not the untagged one
      {R"([{"name":"a",}])", "trailing comma at line 1 column 14", "trailing comma at line 1 column 14"},
      {R"([{"x":[1,}])", "expected value at line 1 column 10", "expected value at line 1 column 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(from_text(c.in), c.text);
    EXPECT_EQ(from_value(c.in), c.value);
  }
}

// Blanks before the value are left out of the raw text, the "]" inside the string does not close
// the array, and the blank and comma after the value are not taken.
TEST(StringOrObject, RawTextOfAValueStartsAtItsFirstByte) {
  TextReader reader(R"(  {"a":[1, "]"]} ,)");
  std::string_view raw;
  ASSERT_TRUE(reader.read_raw(raw));
  EXPECT_EQ(raw, R"({"a":[1, "]"]})");
  TextReader end("  ");
  EXPECT_FALSE(end.read_raw(raw));
  EXPECT_EQ(end.error().message, "EOF while parsing a value");
}

}  // namespace
}  // namespace atb::json::testing
